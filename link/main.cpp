#include "ai.h"
#include "server_link.h"

// The player's whole memory; constructed before main runs.
AIControl aiControl;

int main(int argc, char** argv) {
    (void)argc, (void)argv;
    return 1;
}
