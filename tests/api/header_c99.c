/* The public header compiles as strict C99 (this file is built with -std=c99 -pedantic -Werror)
 * and its functions link from C. */
#include <velotone/velotone.h>

int velotone_c99_convert_check(void);

int velotone_c99_convert_check(void) {
    const unsigned char bytes[3] = {0x00, 0x00, 0x80};
    float out[1] = {1.0f};
    convertToFloat(bytes, out, VT_FORMAT_INT24, 1);
    return out[0] == -1.0f;
}
