// Stand-in for the web framework's text class, which the CGI programs
// carry and pass to webmgmt: the page text of a key, plain for HTML or
// made safe for a JavaScript string literal.  Loaded by test programs only.
#ifndef KEDOMAN_H
#define KEDOMAN_H

class CKedoMan {
public:
    // Table 0 answers "{key}" for every key (the change warning of one
    // service: "{volume_change_this_warning:_SERVICE_/_SERVICE_}"); table 1 (kHostile) answers
    // texts that carry quotes, a backslash, "</script>", '&' and a line end,
    // for the robustness tests.
    enum { kPlain = 0, kHostile = 1 };
    explicit CKedoMan(int iTable = kPlain);
    ~CKedoMan();
    CKedoMan(const CKedoMan&) = delete;
    CKedoMan& operator=(const CKedoMan&) = delete;

    // The page text of the key (szDefault is not used).  The string stays
    // valid while four texts are held at once: the fifth call frees it.
    const char* Text(const char* szKey, const char* szDefault);
    // The same text escaped for a JavaScript string literal in single or
    // double quotes: \ ' " as \\ \' \", line ends as \n and \r, '<' and
    // other control bytes as \xNN.  Valid as long as Text's answers.
    const char* EncodeText(const char* szKey, const char* szDefault);

private:
    const char* keep(const char* text);
    int m_table;
    int m_next;
    char* m_ring[4];
};

#endif /* KEDOMAN_H */
