/* A minimal host: links the installed library and calls one stateless function. */
#include <stdio.h>
#include <velotone/velotone.h>

int main(void) {
    const short in[2] = {16384, -32768};
    float out[2] = {0.0f, 0.0f};
    convertToFloat(in, out, VT_FORMAT_INT16, 2);
    if (out[0] != 0.5f || out[1] != -1.0f) {
        fprintf(stderr, "unexpected conversion %g %g\n", (double)out[0], (double)out[1]);
        return 1;
    }
    return 0;
}
