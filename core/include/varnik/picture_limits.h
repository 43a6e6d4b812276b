/* The largest picture a viewer takes: the one size rule shared by the core library's H.264
 * decoder and the programs that draw what it hands over (varnik-cli, the app). A picture, or a
 * tile's frame size, with a side over the limit is refused before anything of its size is
 * allocated: a side of 16384 pixels is beyond any screen in use, and the rule keeps a hostile
 * host from making a viewer ask for gigabytes. Plain C, no dependencies; included by
 * varnik_ffi.h.
 */
#ifndef VARNIK_PICTURE_LIMITS_H
#define VARNIK_PICTURE_LIMITS_H

#include <stdbool.h>
#include <stdint.h>

/* Pixels, for the width and for the height alike. */
#define VARNIK_MAX_PICTURE_SIDE 16384u

/* Whether a picture of width × height pixels may be taken: both sides at least 1 and at most
 * VARNIK_MAX_PICTURE_SIDE. */
static inline bool varnik_picture_size_ok(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= VARNIK_MAX_PICTURE_SIDE &&
           height <= VARNIK_MAX_PICTURE_SIDE;
}

#endif
