// A client of the C++ header; compiled by StandardCheck.cmake under each language standard.
#include "zindle/zindle.hpp"

int main() {
    return 0;
}
