// Build values of the "new" test copy of the program: a release build signed with the test key.
#include "test_key.h"

#define VANTOR_BUILD_ID VANTOR_TEST_BUILD_NEW
#define VANTOR_UPDATE_KEY VANTOR_TEST_UPDATE_PUBLIC
#include "updates/buildinfo.cpp"
