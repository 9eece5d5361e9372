/* A tour of the SDK through its C interface: lists the cameras, opens one, takes a snap exposure
 * and a short video run, and writes each image as a PGM (8- or 16-bit) or PPM (RGB24) file.
 *
 *   orqdemo [-c camera] [-e exposure_ms] [-g gain] [-n video_frames] [-b bin] [-t RAW8|RAW16|RGB24|Y8] [-o dir]
 *
 * camera is an index of the list or a model name ("ORQK43MC Pro", with or without the maker's
 * word); by default the first camera. Without a real camera, name simulated ones in the
 * environment: ORQ_SIMULATED_CAMERAS="ORQK43MC Pro". */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ORQCamera.h"

struct options {
    const char *camera;
    int exposureMs;
    int gain;
    int videoFrames;
    int bin;
    int imageType; /* -1: RGB24 on colour cameras, RAW8 on mono ones */
    const char *dir;
};

static void usage(void) {
    fprintf(stderr,
            "usage: orqdemo [-c camera] [-e exposure_ms] [-g gain] [-n video_frames] [-b bin] [-t RAW8|RAW16|RGB24|Y8]\n"
            "               [-o dir]\n"
            "  camera: an index of the list or a model name; default the first camera\n");
}

static int parseInt(const char *text, int lo, int hi, int *out) {
    char *end = NULL;
    long v;
    errno = 0;
    v = strtol(text, &end, 10);
    if (errno || !end || *end || end == text || v < lo || v > hi) return 0;
    *out = (int)v;
    return 1;
}

static int parseOptions(int argc, char **argv, struct options *o) {
    int i;
    for (i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!v || a[0] != '-' || a[1] == '\0' || a[2] != '\0') return 0;
        ++i;
        switch (a[1]) {
            case 'c': o->camera = v; break;
            case 'e': if (!parseInt(v, 1, 3600000, &o->exposureMs)) return 0; break;
            case 'g': if (!parseInt(v, 0, 1000, &o->gain)) return 0; break;
            case 'n': if (!parseInt(v, 0, 1000, &o->videoFrames)) return 0; break;
            case 'b': if (!parseInt(v, 1, 4, &o->bin)) return 0; break;
            case 'o': o->dir = v; break;
            case 't':
                if (!strcmp(v, "RAW8")) o->imageType = RAW8;
                else if (!strcmp(v, "RAW16")) o->imageType = RAW16;
                else if (!strcmp(v, "RGB24")) o->imageType = RGB24;
                else if (!strcmp(v, "Y8")) o->imageType = Y8;
                else return 0;
                break;
            default: return 0;
        }
    }
    return 1;
}

static int equalNoCase(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return 0;
    return *a == *b;
}

/* Whether a model name as reported ("QVX ORQK43MC Pro") is the one asked for, with or without the
 * maker's word. */
static int nameMatches(const char *reported, const char *asked) {
    const char *space = strchr(reported, ' ');
    return equalNoCase(reported, asked) || (space && equalNoCase(space + 1, asked));
}

static const char *typeName(int type) {
    switch (type) {
        case RAW8: return "RAW8";
        case RAW16: return "RAW16";
        case RGB24: return "RGB24";
        case Y8: return "Y8";
        default: return "?";
    }
}

static int bytesPerPixel(int type) { return type == RGB24 ? 3 : type == RAW16 ? 2 : 1; }

/* Writes one image: PPM for RGB24 (the SDK's blue-green-red turned into red-green-blue), PGM for
 * the rest (16-bit samples big-endian, as the format wants). */
static int writeImage(const char *path, const unsigned char *img, int w, int h, int type) {
    FILE *f = fopen(path, "wb");
    size_t n = (size_t)w * (size_t)h, i;
    int ok;
    unsigned char px[3];
    if (!f) return 0;
    if (type == RGB24) {
        ok = fprintf(f, "P6\n%d %d\n255\n", w, h) > 0;
        for (i = 0; ok && i < n; ++i) {
            px[0] = img[3 * i + 2];
            px[1] = img[3 * i + 1];
            px[2] = img[3 * i];
            ok = fwrite(px, 1, 3, f) == 3;
        }
    } else if (type == RAW16) {
        ok = fprintf(f, "P5\n%d %d\n65535\n", w, h) > 0;
        for (i = 0; ok && i < n; ++i) {
            px[0] = img[2 * i + 1];
            px[1] = img[2 * i];
            ok = fwrite(px, 1, 2, f) == 2;
        }
    } else {
        ok = fprintf(f, "P5\n%d %d\n255\n", w, h) > 0 && fwrite(img, 1, n, f) == n;
    }
    return fclose(f) == 0 && ok;
}

static void sleepMs(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

/* The full name of a file in the output folder, for the messages. */
static void fullPath(char *out, size_t size, const char *dir, const char *name) {
    char cwd[PATH_MAX];
    if (dir[0] != '/' && getcwd(cwd, sizeof cwd))
        snprintf(out, size, "%s/%s/%s", cwd, dir, name);
    else
        snprintf(out, size, "%s/%s", dir, name);
}

static int run(const struct options *o) {
    ORQCameraInfo info, chosen;
    int32_t count, i, id = -1, status = EXP_WORKING, dropped = 0;
    int w, h, type, waited, written = 0, failed = 0;
    size_t bytes;
    unsigned char *img;
    char name[64], path[PATH_MAX + 128];
    const char *ext;

    printf("ORQ camera SDK %s\n", ORQGetSDKVersion());
    count = ORQGetNumOfConnectedCameras();
    printf("%d camera(s) found\n", (int)count);
    if (count <= 0) {
        printf("No camera. A camera plugged in shows in `lsusb -d 4f52:`. If it shows there but not here,\n"
               "another program holds it or its device node is not open to you: install the udev rule\n"
               "60-orqcamera.rules into /etc/udev/rules.d and plug the camera in again (logged in over\n"
               "SSH, also join the plugdev group).\n"
               "To try the SDK without one, name simulated cameras, for example:\n"
               "  ORQ_SIMULATED_CAMERAS=\"ORQK43MC Pro\" orqdemo\n");
        return 1;
    }
    memset(&chosen, 0, sizeof chosen);
    for (i = 0; i < count; ++i) {
        int index = -1;
        if (ORQGetCameraProperty(&info, i) != Success) continue;
        printf("  %d: %s, %d x %d, %s, camera ID %d\n", (int)i, info.Name, (int)info.MaxWidth, (int)info.MaxHeight,
               info.IsColor ? "colour" : "mono", (int)info.CameraID);
        if (id >= 0) continue;
        if (!o->camera || (parseInt(o->camera, 0, 255, &index) && index == i) || nameMatches(info.Name, o->camera)) {
            id = info.CameraID;
            chosen = info;
        }
    }
    if (id < 0) {
        fprintf(stderr, "No camera \"%s\" in the list.\n", o->camera);
        return 1;
    }

    printf("Opening %s (camera ID %d)\n", chosen.Name, (int)id);
    if (ORQOpenCamera(id) != Success || ORQInitCamera(id) != Success) {
        fprintf(stderr, "The camera could not be opened.\n");
        ORQCloseCamera(id);
        return 1;
    }
    type = o->imageType >= 0 ? o->imageType : chosen.IsColor ? RGB24 : RAW8;
    /* Regions are whole multiples of 8 columns and 2 rows. */
    w = (int)chosen.MaxWidth / o->bin / 8 * 8;
    h = (int)chosen.MaxHeight / o->bin / 2 * 2;
    if (ORQSetROIFormat(id, w, h, o->bin, type) != Success) {
        fprintf(stderr, "The camera refused %d x %d, bin %d, %s.\n", w, h, o->bin, typeName(type));
        ORQCloseCamera(id);
        return 1;
    }
    bytes = (size_t)w * (size_t)h * (size_t)bytesPerPixel(type);
    img = malloc(bytes);
    if (!img) {
        ORQCloseCamera(id);
        return 1;
    }
    ext = type == RGB24 ? "ppm" : "pgm";
    mkdir(o->dir, 0777);
    printf("Image %d x %d, bin %d, %s; exposure %d ms, gain %d\n", w, h, o->bin, typeName(type), o->exposureMs, o->gain);
    ORQSetControlValue(id, Exposure, o->exposureMs * 1000, 0);
    ORQSetControlValue(id, Gain, o->gain, 0);

    /* Snap: start, wait for the status to leave EXP_WORKING, then fetch the frame. */
    printf("Snap exposure of %d ms ...\n", o->exposureMs);
    if (ORQStartExposure(id, 0) == Success) {
        for (waited = 0; waited <= o->exposureMs + 10000; waited += 10) {
            ORQGetExpStatus(id, &status);
            if (status != EXP_WORKING) break;
            sleepMs(10);
        }
        if (status == EXP_WORKING) ORQStopExposure(id);
    }
    if (status == EXP_SUCCESS && ORQGetDataAfterExp(id, img, (int32_t)bytes) == Success) {
        snprintf(name, sizeof name, "snap.%s", ext);
        fullPath(path, sizeof path, o->dir, name);
        if (writeImage(path, img, w, h, type)) {
            printf("  snap written to %s\n", path);
            ++written;
        } else {
            fprintf(stderr, "  %s could not be written\n", path);
            ++failed;
        }
    } else {
        fprintf(stderr, "  the snap failed (status %d)\n", (int)status);
        ++failed;
    }

    /* Video: frames as they come, each waited for up to twice the exposure and five seconds (the
       first one also waits for the stream to start, which a busy machine can hold up). */
    if (o->videoFrames > 0) {
        printf("Video, %d frame(s) ...\n", o->videoFrames);
        if (ORQStartVideoCapture(id) != Success) {
            fprintf(stderr, "  video did not start\n");
            ++failed;
        } else {
            for (i = 0; i < o->videoFrames; ++i) {
                if (ORQGetVideoData(id, img, (int32_t)bytes, 2 * o->exposureMs + 5000) != Success) {
                    fprintf(stderr, "  no frame %d in time\n", (int)i + 1);
                    ++failed;
                    continue;
                }
                snprintf(name, sizeof name, "video-%03d.%s", (int)i + 1, ext);
                fullPath(path, sizeof path, o->dir, name);
                if (writeImage(path, img, w, h, type)) {
                    printf("  frame %d written to %s\n", (int)i + 1, path);
                    ++written;
                } else {
                    fprintf(stderr, "  %s could not be written\n", path);
                    ++failed;
                }
            }
            ORQGetDroppedFrames(id, &dropped);
            ORQStopVideoCapture(id);
            printf("  %d frame(s) dropped while the files were written\n", (int)dropped);
        }
    }

    free(img);
    ORQCloseCamera(id);
    printf("Done: %d file(s) written%s.\n", written, failed ? ", with failures" : "");
    return failed ? 1 : 0;
}

int main(int argc, char **argv) {
    struct options o = {NULL, 100, 0, 3, 2, -1, "."};
    if (!parseOptions(argc, argv, &o)) {
        usage();
        return 2;
    }
    return run(&o);
}
