#include "updates/buildinfo.h"

#include "core/options.h"

// A file that includes this one may define these first, to make a program with other build values.
#ifndef VANTOR_BUILD_ID
#define VANTOR_BUILD_ID "dev"
#endif
#ifndef VANTOR_UPDATE_KEY
#define VANTOR_UPDATE_KEY ""
#endif
#ifndef VANTOR_VERSION
#define VANTOR_VERSION ""
#endif
#ifndef VANTOR_DOWNLOADS
#define VANTOR_DOWNLOADS ""
#endif

namespace vt {

const char* buildVersion() { return VANTOR_VERSION[0] ? VANTOR_VERSION : kVersion; }
const char* buildID() { return VANTOR_BUILD_ID[0] ? VANTOR_BUILD_ID : "dev"; }
const char* updateKey() { return VANTOR_UPDATE_KEY; }
const char* buildDownloads() { return VANTOR_DOWNLOADS; }

}  // namespace vt
