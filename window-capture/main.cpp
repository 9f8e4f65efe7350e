// orvella-window-capture -x -o -l WINDOW PATH
//
// Reads the image of the X window WINDOW (decimal) on $DISPLAY and writes it
// to PATH as an 8-bit RGBA PNG (opaque), created new (an existing file or link
// at PATH is an error). "-x" and "-o" are accepted and change nothing: there
// is no sound to silence and no shadow in an X window's own image. Exit status
// 0 on success, 1 on any failure (a partly written file is removed). Nothing
// is printed on success; a failure prints one line without the image.
//
// The pixels are read with XShmGetImage when the display offers shared memory
// (no copy through the socket), else with XGetImage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool x_failed = false;
int note_x_error(Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}

int fail(const char* why) {
  std::fprintf(stderr, "orvella-window-capture: %s\n", why);
  return 1;
}

bool parse_window(const char* text, Window& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 0xffffffffull || text[0] == '-' || text[0] == '+')
    return false;
  out = static_cast<Window>(value);
  return true;
}

// The channel of one colour mask as 8 bits.
unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1ul) == 0) ++shift;
  const unsigned long bits = mask >> shift;
  const unsigned long value = (pixel & mask) >> shift;
  return static_cast<unsigned>((value * 255ul + bits / 2) / bits);
}

struct Shared {
  Display* display = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;
  ~Shared() {
    if (attached) {
      XShmDetach(display, &info);
      XSync(display, False);
    }
    if (info.shmaddr != nullptr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

// Reads the window's image through shared memory; nullptr when that path is
// not available (the caller falls back to XGetImage).
XImage* read_shared(Display* display, Window window, const XWindowAttributes& attributes, Shared& shared) {
  if (!XShmQueryExtension(display)) return nullptr;
  XImage* image = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                                  nullptr, &shared.info, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height));
  if (image == nullptr) return nullptr;
  const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
  shared.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shared.info.shmid < 0) {
    XDestroyImage(image);
    return nullptr;
  }
  shared.info.shmaddr = image->data = static_cast<char*>(shmat(shared.info.shmid, nullptr, 0));
  // Marked for removal at once: it goes when the last process detaches,
  // whatever way this program ends.
  shmctl(shared.info.shmid, IPC_RMID, nullptr);
  if (shared.info.shmaddr == reinterpret_cast<char*>(-1)) {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  }
  shared.info.readOnly = False;
  shared.display = display;
  x_failed = false;
  XShmAttach(display, &shared.info);
  XSync(display, False);
  if (x_failed) {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  }
  shared.attached = true;
  if (!XShmGetImage(display, window, image, 0, 0, AllPlanes) || (XSync(display, False), x_failed)) {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  }
  return image;
}

bool write_png(const char* path, const std::vector<unsigned char>& rgba, unsigned width, unsigned height) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(path);
    return false;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  const bool written = png_image_write_to_stdio(&image, file, 0, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    ::unlink(path);
    return false;
  }
  return true;
}

constexpr const char* kUsage = "usage: orvella-window-capture -x -o -l WINDOW PATH";

constexpr const char* kHelp =
    "usage: orvella-window-capture -x -o -l WINDOW PATH\n"
    "\n"
    "Writes the image of the X window WINDOW (its decimal id) on $DISPLAY to PATH as a PNG,\n"
    "created new: an existing file or link at PATH is an error. -x and -o are accepted and\n"
    "change nothing. Exit status 0 when the image is written, 1 otherwise (with one line on\n"
    "standard error saying why).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc != 6 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-o") != 0 ||
      std::strcmp(argv[3], "-l") != 0)
    return fail(kUsage);
  Window window = 0;
  if (!parse_window(argv[4], window))
    return fail(("the window must be a number from 1 to 4294967295, not \"" + std::string(argv[4]) + "\"").c_str());
  const char* path = argv[5];
  if (*path == '\0') return fail("no image path");

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return fail(("cannot open the X display \"" + std::string(name != nullptr ? name : "") + "\"").c_str());
  }
  XSetErrorHandler(note_x_error);
  XWindowAttributes attributes{};
  x_failed = false;
  if (!XGetWindowAttributes(display, window, &attributes) || x_failed) {
    XCloseDisplay(display);
    return fail(("no window " + std::string(argv[4]) + " on the display").c_str());
  }
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0 ||
      attributes.c_class != InputOutput) {
    XCloseDisplay(display);
    return fail(("window " + std::string(argv[4]) + " is not viewable").c_str());
  }
  int status = 1;
  {
    Shared shared;
    XImage* image = read_shared(display, window, attributes, shared);
    if (image == nullptr) {
      x_failed = false;
      image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
      XSync(display, False);
      if (x_failed && image != nullptr) {
        XDestroyImage(image);
        image = nullptr;
      }
    }
    if (image == nullptr) {
      XCloseDisplay(display);
      return fail(("the image of window " + std::string(argv[4]) + " could not be read").c_str());
    }
    const auto width = static_cast<unsigned>(image->width);
    const auto height = static_cast<unsigned>(image->height);
    std::vector<unsigned char> rgba(static_cast<std::size_t>(width) * height * 4);
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000ul &&
                        image->green_mask == 0xff00ul && image->blue_mask == 0xfful &&
                        image->byte_order == LSBFirst;
    for (unsigned y = 0; y < height; ++y) {
      unsigned char* out = rgba.data() + static_cast<std::size_t>(y) * width * 4;
      if (direct) {
        const auto* in = reinterpret_cast<const unsigned char*>(image->data) +
                         static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
        for (unsigned x = 0; x < width; ++x, in += 4, out += 4) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
          out[3] = 255;
        }
        continue;
      }
      for (unsigned x = 0; x < width; ++x, out += 4) {
        const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
        out[0] = static_cast<unsigned char>(channel(pixel, image->red_mask));
        out[1] = static_cast<unsigned char>(channel(pixel, image->green_mask));
        out[2] = static_cast<unsigned char>(channel(pixel, image->blue_mask));
        out[3] = 255;
      }
    }
    if (shared.attached) image->data = nullptr;  // the segment is released by `shared`
    XDestroyImage(image);
    status = write_png(path, rgba, width, height) ? 0 : 1;
  }
  XCloseDisplay(display);
  if (status != 0) return fail(("the image could not be written to " + std::string(path)).c_str());
  return 0;
}
