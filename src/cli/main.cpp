#include "cli/entry.h"

int main(int argc, char** argv) {
    return qorp_main(argc, argv);
}
