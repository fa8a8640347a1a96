// The POSIX start of a program linked with kq::utf8_main: its command line is
// taken as the UTF-8 it is on the systems kq runs on.
#include "host.h"

int main(int argc, char** argv) { return kq::platform::utf8Main(argc, argv); }
