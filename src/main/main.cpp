#include "main/main.hpp"

#include <cstdio>

namespace velmora {

int main_entry(int argc, char** argv) {
    std::fputs("Error: \"not built yet\"\n", stderr);
    return 1;
}

}  // namespace velmora
