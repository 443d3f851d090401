#include "fuses/chip_state.h"

ChipState chip_state;
