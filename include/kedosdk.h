/* The whole public surface of the SDK. */
#ifndef KEDOSDK_H
#define KEDOSDK_H

#include "kedotype.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedounicode.h"
#include "kedounicase.h"
#include "kedostr.h"
#include "kedovalid.h"
#include "kedolist.h"
#include "kedohash.h"
#include "kedosection.h"
#include "kedoproc.h"
#include "kedofilehelp.h"
#include "kedolog.h"
#include "kedosys.h"
#include "kedomtd.h"
#include "kedomanutil.h"
#include "kedoaccount.h"
#include "kedovol.h"
#include "kedoshare.h"
#include "kedoraid.h"
#include "kedonet.h"
#include "kedonetserv.h"
#include "kedosvcconf.h"

#endif /* KEDOSDK_H */
