// The process entry: everything else lives in the velmora_main library so
// that tests can link it.
#include "main/main.hpp"

int main(int argc, char** argv) { return velmora::main_entry(argc, argv); }
