#include <cstdio>

#include "tarnwick/error.hpp"

int main(int, char**) {
    std::puts("tarnwickcli " TARNWICK_VERSION);
    return 0;
}
