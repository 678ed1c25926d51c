// Build values of the "new" test copy of the program: a later version's release build signed with the
// test key.
#include "test_key.h"

#define VANTOR_VERSION VANTOR_TEST_VERSION_NEW
#define VANTOR_BUILD_ID VANTOR_TEST_BUILD_NEW
#define VANTOR_UPDATE_KEY VANTOR_TEST_UPDATE_PUBLIC
#include "updates/buildinfo.cpp"
