/* Lists the cameras the SDK finds. */
#include <stdio.h>

#include "ORQCamera.h"

int main(void) {
    printf("ORQ camera SDK %s\n", ORQGetSDKVersion());
    int32_t n = ORQGetNumOfConnectedCameras();
    printf("%d camera(s) found\n", (int)n);
    return 0;
}
