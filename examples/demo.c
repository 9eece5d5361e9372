/* A tour of the SDK through its C interface: lists the cameras, opens one, takes a snap exposure
 * and a short video run, and writes each image as a PGM (8- or 16-bit) or PPM (RGB24) file, with
 * an 8-bit preview beside it that any image viewer shows.
 *
 *   orqdemo [-c camera] [-e exposure_ms] [-g gain] [-n video_frames] [-b bin] [-t RAW8|RAW16|RGB24|Y8] [-o dir]
 *           [-d] [-l]
 *
 * camera is an index of the list or a model name ("ORQK43MC Pro", with or without the maker's
 * word); by default the first camera. Without a real camera, name simulated ones in the
 * environment: ORQ_SIMULATED_CAMERAS="ORQK43MC Pro". -d turns the library's debug log on from the
 * start and says where it is written; -l lists the model names the library knows. */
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
    int bin; /* 0: 2, or 1 on a camera without bin 2 */
    int imageType; /* -1: RGB24 on colour cameras, RAW8 on mono ones */
    const char *dir;
    int debugLog;
    int listModels;
    const char *program; /* as it was run, for the hints */
};

static void usage(void) {
    fprintf(stderr,
            "usage: orqdemo [-c camera] [-e exposure_ms] [-g gain] [-n video_frames] [-b bin] [-t RAW8|RAW16|RGB24|Y8]\n"
            "               [-o dir] [-d] [-l]\n"
            "  camera: an index of the list or a model name; default the first camera\n"
            "  -d: the library's debug log on, and where it is written; -l: the model names it knows\n");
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
        if (a[0] != '-' || a[1] == '\0' || a[2] != '\0') return 0;
        if (a[1] == 'd' || a[1] == 'l') {
            *(a[1] == 'd' ? &o->debugLog : &o->listModels) = 1;
            continue;
        }
        if (!v) return 0;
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

/* The samples of one image as 16-bit values, one plane per colour (1, or 3: red, green, blue),
 * for its preview. A colour camera's RAW8 or RAW16 mosaic is debayered: each pixel takes the red,
 * green and blue of its 2 x 2 cell (the two greens averaged). RGB24 comes in blue-green-red. */
static unsigned short *previewPlanes(const unsigned char *img, int w, int h, int type, int bayer, int *planes) {
    /* The colour at (column & 1, row & 1) of a cell, 0 red, 1 green, 2 blue: RGGB, BGGR, GRBG, GBRG. */
    static const int layout[4][4] = {{0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
    size_t n = (size_t)w * (size_t)h, i;
    int x, y, c, mosaic = bayer >= 0 && (type == RAW8 || type == RAW16);
    unsigned short *out;
    *planes = mosaic || type == RGB24 ? 3 : 1;
    out = malloc(n * (size_t)*planes * sizeof *out);
    if (!out) return NULL;
    for (i = 0; i < n; ++i) {
        if (type == RGB24) {
            out[i] = img[3 * i + 2];
            out[n + i] = img[3 * i + 1];
            out[2 * n + i] = img[3 * i];
        } else {
            out[i] = type == RAW16 ? (unsigned short)(img[2 * i] | img[2 * i + 1] << 8) : img[i];
        }
    }
    if (!mosaic) return out;
    for (y = 0; y + 1 < h; y += 2)
        for (x = 0; x + 1 < w; x += 2) {
            unsigned sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
            int k;
            for (k = 0; k < 4; ++k) {
                c = layout[bayer & 3][k];
                sum[c] += out[(size_t)(y + k / 2) * (size_t)w + (size_t)(x + k % 2)];
                ++count[c];
            }
            for (k = 0; k < 4; ++k)
                for (c = 2; c >= 0; --c) /* red last: the mosaic sits in the red plane */
                    out[(size_t)c * n + (size_t)(y + k / 2) * (size_t)w + (size_t)(x + k % 2)] =
                        (unsigned short)(sum[c] / count[c]);
        }
    /* A last odd row or column has no whole cell: grey, as its own sample. */
    for (y = 0; y < h; ++y)
        for (x = 0; x < w; ++x)
            if ((x == w - 1 && w % 2) || (y == h - 1 && h % 2))
                for (c = 1; c < 3; ++c) out[(size_t)c * n + (size_t)y * (size_t)w + (size_t)x] = out[(size_t)y * (size_t)w + (size_t)x];
    return out;
}

/* The level below which a share q of the n samples of a histogram lie, between whole samples,
 * and in *sample (unless NULL) the sample that holds it. The samples of one value are taken as
 * spread evenly from half-way to the value below it that occurs to half-way to the one above (a
 * unit, or wider where the white balance scaled a colour and left values out). An 8-bit sky spans
 * a few values, so whole-sample medians of the colours would differ by up to half of one, and the
 * stretch would make that a tint. */
static double quantile(const size_t *histogram, size_t n, double q, unsigned *sample) {
    size_t wanted = (size_t)(q * (double)n), seen = 0;
    unsigned v, below, above;
    double from, to;
    for (v = 0; v < 65535; ++v) {
        if (seen + histogram[v] > wanted) break;
        seen += histogram[v];
    }
    if (sample) *sample = v;
    if (!histogram[v]) return v;
    for (below = v; below > 0 && !histogram[below - 1]; --below) {}
    for (above = v; above < 65535 && !histogram[above + 1]; ++above) {}
    from = below > 0 ? v - (v - below + 1) / 2.0 : v - 0.5;
    to = above < 65535 ? v + (above + 1 - v) / 2.0 : v + 0.5;
    return from + (to - from) * ((double)(wanted - seen) + 0.5) / (double)histogram[v];
}

/* Writes the 8-bit preview of an image, stretched to its own levels: each colour's black is its
 * 0.5 % quantile (the samples up to the one that holds it black), and its white is set so that its
 * median (the sky) comes out the same grey in every colour, a quarter of the way up or brighter,
 * with the 99.9 % quantile (the stars) at white or above. The sky shows neutral grey with its
 * noise, the stars white, whatever the gain; a sky exposed too short for its stars to stand out of
 * its noise shows noise. PPM for colour, PGM for mono. */
static int writePreview(const char *path, const unsigned char *img, int w, int h, int type, int bayer) {
    size_t n = (size_t)w * (size_t)h, i;
    int planes, c, ok;
    unsigned black[3]; /* the sample that holds the black level, and those below it, come out black */
    double lo[3], mid[3], hi[3];
    double ratio = 4.0; /* white over the median, both from black */
    unsigned short *p = previewPlanes(img, w, h, type, bayer, &planes);
    size_t *histogram = malloc(65536 * sizeof *histogram);
    unsigned char px[3];
    FILE *f = NULL;
    ok = p && histogram;
    for (c = 0; ok && c < planes; ++c) {
        memset(histogram, 0, 65536 * sizeof *histogram);
        for (i = 0; i < n; ++i) ++histogram[p[(size_t)c * n + i]];
        lo[c] = quantile(histogram, n, 0.005, &black[c]);
        mid[c] = quantile(histogram, n, 0.5, NULL);
        hi[c] = quantile(histogram, n, 0.999, NULL);
        if (mid[c] > lo[c] && hi[c] > mid[c] && (hi[c] - lo[c]) / (mid[c] - lo[c]) < ratio)
            ratio = (hi[c] - lo[c]) / (mid[c] - lo[c]);
    }
    for (c = 0; ok && c < planes; ++c) {
        hi[c] = mid[c] > lo[c] ? lo[c] + ratio * (mid[c] - lo[c]) : hi[c];
        if (hi[c] < lo[c] + 1.0) hi[c] = lo[c] + 1.0;
    }
    if (ok) f = fopen(path, "wb");
    ok = f && fprintf(f, "%s\n%d %d\n255\n", planes == 3 ? "P6" : "P5", w, h) > 0;
    for (i = 0; ok && i < n; ++i) {
        for (c = 0; c < planes; ++c) {
            unsigned sample = p[(size_t)c * n + i];
            double v = (sample - lo[c]) * 255.0 / (hi[c] - lo[c]);
            px[c] = (unsigned char)(sample <= black[c] || v <= 0.0 ? 0 : v >= 255.0 ? 255 : (int)(v + 0.5));
        }
        ok = fwrite(px, 1, (size_t)planes, f) == (size_t)planes;
    }
    if (f && fclose(f) != 0) ok = 0;
    free(histogram);
    free(p);
    return ok;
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

/* Whether ORQ_SIMULATED_CAMERAS has an entry of this name (letter case, spaces and options
 * aside). */
static int simulatedEntryNamed(const char *name) {
    const char *list = getenv("ORQ_SIMULATED_CAMERAS"), *end;
    char entry[128];
    while (list && *list) {
        size_t len;
        char *e, *at;
        end = strchr(list, ',');
        len = end ? (size_t)(end - list) : strlen(list);
        if (len >= sizeof entry) len = sizeof entry - 1;
        memcpy(entry, list, len);
        entry[len] = '\0';
        if ((at = strchr(entry, '@'))) *at = '\0';
        for (e = entry; isspace((unsigned char)*e); ++e) {}
        for (len = strlen(e); len && isspace((unsigned char)e[len - 1]); --len) e[len - 1] = '\0';
        if (*e && (equalNoCase(e, name) || nameMatches(e, name))) return 1;
        list = end ? end + 1 : NULL;
    }
    return 0;
}

/* Where the library writes its debug log: orqcamerasdk/orqcamerasdk.log under $APPDATA, else
 * $XDG_DATA_HOME, else ~/.local/share. */
static void logPath(char *out, size_t size) {
    const char *appData = getenv("APPDATA"), *data = getenv("XDG_DATA_HOME"), *home = getenv("HOME");
    if (appData && *appData) snprintf(out, size, "%s/orqcamerasdk/orqcamerasdk.log", appData);
    else if (data && *data) snprintf(out, size, "%s/orqcamerasdk/orqcamerasdk.log", data);
    else snprintf(out, size, "%s/.local/share/orqcamerasdk/orqcamerasdk.log", home ? home : "");
}

static int compareNames(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }

/* The model names the library knows: it simulates one camera of each of its product IDs (the
 * list is read at the first enumeration) and prints their names as -c takes them, without the
 * maker's word. */
static int listModels(void) {
    int32_t ids[256], n = ORQGetProductIDs(NULL), i, count;
    char *list, *at, printed[256][64];
    int names = 0, k;
    ORQCameraInfo info;
    if (n <= 0 || n > 256 || !(list = malloc((size_t)n * 8 + 1))) return 1;
    ORQGetProductIDs(ids);
    for (i = 0, at = list; i < n; ++i) at += sprintf(at, "%s0x%04X", i ? "," : "", (unsigned)ids[i] & 0xFFFFu);
    setenv("ORQ_SIMULATED_CAMERAS", list, 1);
    free(list);
    count = ORQGetNumOfConnectedCameras();
    printf("The models this library knows (names for -c and ORQ_SIMULATED_CAMERAS):\n");
    for (i = 0; i < count; ++i) {
        const char *space, *name;
        if (ORQGetCameraProperty(&info, i) != Success) continue;
        space = strchr(info.Name, ' ');
        name = space ? space + 1 : info.Name;
        for (k = 0; k < names && strcmp(printed[k], name); ++k) {}
        if (k < names || names == 256) continue;
        snprintf(printed[names++], sizeof printed[0], "%s", name);
    }
    qsort(printed, (size_t)names, sizeof printed[0], compareNames);
    for (k = 0; k < names; ++k) printf("  %s\n", printed[k]);
    return names ? 0 : 1;
}

/* What a user can do when the list holds no camera: a name the library does not know, or no
 * camera that can be opened. */
static void adviseWithoutCamera(const struct options *o) {
    const char *simulated = getenv("ORQ_SIMULATED_CAMERAS");
    if (simulated && *simulated) {
        printf("No camera named in ORQ_SIMULATED_CAMERAS (\"%s\") is a model this library knows.\n"
               "List the names with: %s -l\n",
               simulated, o->program);
        return;
    }
    printf("No camera. A camera plugged in shows in `lsusb -d 4f52:`. If it shows there but not here,\n"
           "another program holds it or its device node is not open to you: copy the udev rule\n"
           "60-orqcamera.rules (udev/ in the SDK's source tree; installed under lib/udev/rules.d/ of the\n"
           "install prefix) into /etc/udev/rules.d/, run `sudo udevadm control --reload-rules &&\n"
           "sudo udevadm trigger` and plug the camera in again (logged in over SSH, also join the\n"
           "plugdev group). %s -d logs why a camera could not be opened.\n"
           "To try the SDK without one, name simulated cameras, for example:\n"
           "  ORQ_SIMULATED_CAMERAS=\"ORQK43MC Pro\" %s\n",
           o->program, o->program);
}

/* "1, 2, 4" from a list ended by 0. */
static void binsText(const ORQCameraInfo *info, char *out, size_t size) {
    size_t used = 0;
    int k;
    out[0] = '\0';
    for (k = 0; k < 16 && info->SupportedBins[k] > 0 && used < size; ++k)
        used += (size_t)snprintf(out + used, size - used, "%s%d", k ? ", " : "", (int)info->SupportedBins[k]);
}

/* "RAW8, RGB24" from a list ended by -1. */
static void typesText(const ORQCameraInfo *info, char *out, size_t size) {
    size_t used = 0;
    int k;
    out[0] = '\0';
    for (k = 0; k < 8 && info->SupportedImageTypes[k] >= 0 && used < size; ++k)
        used += (size_t)snprintf(out + used, size - used, "%s%s", k ? ", " : "", typeName(info->SupportedImageTypes[k]));
}

static int offers(const int32_t *list, int length, int32_t end, int value) {
    int k;
    for (k = 0; k < length && list[k] != end; ++k)
        if (list[k] == value) return 1;
    return 0;
}

/* Writes an image and its preview beside it ("snap.pgm" and "snap-preview.ppm"), printing where. */
static int writeImages(const struct options *o, const char *stem, const char *what, const unsigned char *img, int w,
                       int h, int type, int bayer) {
    char name[64], path[PATH_MAX + 128];
    snprintf(name, sizeof name, "%s.%s", stem, type == RGB24 ? "ppm" : "pgm");
    fullPath(path, sizeof path, o->dir, name);
    if (!writeImage(path, img, w, h, type)) {
        fprintf(stderr, "  %s could not be written\n", path);
        return 0;
    }
    printf("  %s written to %s\n", what, path);
    snprintf(name, sizeof name, "%s-preview.%s", stem, type == RGB24 || (bayer >= 0 && type != Y8) ? "ppm" : "pgm");
    fullPath(path, sizeof path, o->dir, name);
    if (!writePreview(path, img, w, h, type, bayer)) {
        fprintf(stderr, "  %s could not be written\n", path);
        return 0;
    }
    printf("  its 8-bit preview to %s\n", path);
    return 1;
}

static int run(const struct options *o) {
    ORQCameraInfo info, chosen;
    int32_t count, i, id = -1, status = EXP_WORKING, dropped = 0;
    int w, h, bin, type, bayer, waited, written = 0, failed = 0;
    size_t bytes;
    unsigned char *img;
    char stem[32], what[32], text[128];

    printf("ORQ camera SDK %s\n", ORQGetSDKVersion());
    if (o->debugLog) {
        logPath(text, sizeof text);
        printf("Debug log on, written to %s\n", text);
    }
    count = ORQGetNumOfConnectedCameras();
    printf("%d camera(s) found\n", (int)count);
    if (count <= 0) {
        adviseWithoutCamera(o);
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
        if (simulatedEntryNamed(o->camera))
            fprintf(stderr, "\"%s\" is not a model this library knows, so no such camera is simulated.\n", o->camera);
        else
            fprintf(stderr, "No camera \"%s\" in the list.\n", o->camera);
        fprintf(stderr, "List the model names with: %s -l\n", o->program);
        return 1;
    }

    printf("Opening %s (camera ID %d)\n", chosen.Name, (int)id);
    if (ORQOpenCamera(id) != Success || ORQInitCamera(id) != Success) {
        fprintf(stderr, "The camera could not be opened.%s\n", o->debugLog ? " The debug log says why." : " -d logs why.");
        ORQCloseCamera(id);
        return 1;
    }
    type = o->imageType >= 0 ? o->imageType : chosen.IsColor ? RGB24 : RAW8;
    bayer = chosen.IsColor ? (int)chosen.BayerPattern : -1;
    bin = o->bin ? o->bin : offers(chosen.SupportedBins, 16, 0, 2) ? 2 : 1;
    if (!offers(chosen.SupportedBins, 16, 0, bin)) {
        binsText(&chosen, text, sizeof text);
        fprintf(stderr, "%s has no bin %d: it offers bin %s (-b).\n", chosen.Name, bin, text);
        ORQCloseCamera(id);
        return 1;
    }
    if (!offers(chosen.SupportedImageTypes, 8, -1, type)) {
        typesText(&chosen, text, sizeof text);
        fprintf(stderr, "%s has no image type %s: it offers %s (-t).\n", chosen.Name, typeName(type), text);
        ORQCloseCamera(id);
        return 1;
    }
    /* Regions are whole multiples of 8 columns and 2 rows. */
    w = (int)chosen.MaxWidth / bin / 8 * 8;
    h = (int)chosen.MaxHeight / bin / 2 * 2;
    if (ORQSetROIFormat(id, w, h, bin, type) != Success) {
        fprintf(stderr, "The camera refused %d x %d, bin %d, %s.\n", w, h, bin, typeName(type));
        ORQCloseCamera(id);
        return 1;
    }
    bytes = (size_t)w * (size_t)h * (size_t)bytesPerPixel(type);
    img = malloc(bytes);
    if (!img) {
        ORQCloseCamera(id);
        return 1;
    }
    mkdir(o->dir, 0777);
    printf("Image %d x %d, bin %d, %s; exposure %d ms, gain %d\n", w, h, bin, typeName(type), o->exposureMs, o->gain);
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
        if (writeImages(o, "snap", "snap", img, w, h, type, bayer))
            ++written;
        else
            ++failed;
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
                snprintf(stem, sizeof stem, "video-%03d", (int)i + 1);
                snprintf(what, sizeof what, "frame %d", (int)i + 1);
                if (writeImages(o, stem, what, img, w, h, type, bayer))
                    ++written;
                else
                    ++failed;
            }
            ORQGetDroppedFrames(id, &dropped);
            ORQStopVideoCapture(id);
            printf("  %d frame(s) dropped while the files were written\n", (int)dropped);
        }
    }

    free(img);
    ORQCloseCamera(id);
    printf("Done: %d image(s) written, each with a preview%s.\n", written, failed ? ", with failures" : "");
    return failed ? 1 : 0;
}

int main(int argc, char **argv) {
    struct options o = {NULL, 1000, 0, 3, 0, -1, ".", 0, 0, "orqdemo"};
    if (argc > 0 && argv[0]) o.program = argv[0];
    if (!parseOptions(argc, argv, &o)) {
        usage();
        return 2;
    }
    /* Read at the library's first enumeration, before any camera is open. */
    if (o.debugLog) setenv("ORQ_DEBUG_LOG", "1", 1);
    if (o.listModels) return listModels();
    return run(&o);
}
