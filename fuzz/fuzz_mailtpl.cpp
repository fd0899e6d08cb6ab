// Feeds arbitrary text to the mail template reader: the first line is the
// tag (and the placeholder replaced), the rest the template file.
#include "kedomailtpl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t eol = input.find('\n');
    std::string tag = input.substr(0, eol);
    std::string file = eol == std::string::npos ? std::string() : input.substr(eol + 1);
    std::string section;
    if (kedo::mailtpl::section(file, tag, &section)) {
        // Every line ends with a newline and no blank before it.
        if (!section.empty() && section.back() != '\n')
            std::abort();
        for (size_t i = section.find('\n'); i != std::string::npos && i > 0; i = section.find('\n', i + 1)) {
            char before = section[i - 1];
            if (before == ' ' || before == '\t' || before == '\r')
                std::abort();
        }
    }
    kedo::mailtpl::tags(file);
    if (!tag.empty()) {
        std::string text = file;
        size_t count = kedo::mailtpl::replace(&text, tag, "%V%");
        if (count == 0 && text != file)
            std::abort();
    }
    return 0;
}
