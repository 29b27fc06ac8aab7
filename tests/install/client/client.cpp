// A C++17 client of the installed headers: a container and a class on the library.
#include <cstdio>
#include <vector>

#include "zindle/zindle.hpp"

struct Node : zindle::object<43> {
    double weight = 0.5;
};

int main() {
    std::vector<int, zindle::allocator<int, 42>> numbers(1000, 7);
    Node* node = new (ZINDLE_HERE) Node;
    const bool sound = numbers[999] == 7 && node->weight == 0.5;
    delete node;
    if (!sound) {
        std::fprintf(stderr, "the C++ header failed\n");
        return 1;
    }
    std::printf("client ok\n");
    return 0;
}
