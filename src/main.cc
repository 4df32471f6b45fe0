#include "config.h"

#include "tarnwick.h"

int main(int argc, char** argv) {
    return tarnwick_main(argc, argv);
}
