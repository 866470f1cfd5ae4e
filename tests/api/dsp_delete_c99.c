/* From C, every deleting entry takes a handle of any polymorphic family without a cast. */
#include <velotone/velotone.h>

int velotone_c99_delete_check(void);

int velotone_c99_delete_check(void) {
    VtDSP* dsp = NewDSP();
    VtBPM* bpm = NewBPM(2, 44100);
    VtLoudness* loudness = NewLoudness(2, 44100);
    const float silence[8] = {0};
    int ok = dsp != NULL && bpm != NULL && loudness != NULL;
    ok = ok && Loudness_write(loudness, silence, 8);
    DeleteLoudness(dsp);
    DeleteDSP(bpm);
    DeleteBPM(loudness);
    DeleteDSP(NULL);
    return ok;
}
