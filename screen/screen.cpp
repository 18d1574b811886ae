#include "screen.h"

void decodeScreen(const uint8_t* vectorRam, GameStatus& status) {
    (void)vectorRam;
    status.shipPresent = false;
    status.saucerPresent = false;
    status.rockCount = 0;
    status.shotCount = 0;
}
