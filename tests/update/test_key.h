#pragma once
// The key pair of the update tests. It signs only test archives; release builds carry their own public
// key (VANTOR_UPDATE_KEY) and never this one.
#define VANTOR_TEST_UPDATE_PUBLIC "9Q+WPBsBsRjWgQqQfSLELi1fbK+FfPVDVmVjMSWTYEQ="
#define VANTOR_TEST_UPDATE_PRIVATE_PEM \
  "-----BEGIN PRIVATE KEY-----\n"      \
  "MC4CAQAwBQYDK2VwBCIEIO8pGKkD88RZqGHUZWN0/Y6Bk0WQ/loZXE12+xFd0Y0q\n" \
  "-----END PRIVATE KEY-----\n"
// The build identifiers of the two test copies of the program; the "old" one has the program's own
// version, the "new" one this later one.
#define VANTOR_TEST_VERSION_NEW "0.7.3"
#define VANTOR_TEST_BUILD_OLD "1111111111111111111111111111111111111111"
#define VANTOR_TEST_BUILD_NEW "2222222222222222222222222222222222222222"
