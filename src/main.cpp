#include "app/app.h"

int main(int argc, char** argv) { return vt::runApp(argc, argv); }
