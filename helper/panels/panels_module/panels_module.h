/* The entry of the helper's panels module (libOrvellaPanels.so): one function,
 * orvella_panels_entry, that gives a table of plain C functions. The helper
 * opens the module with dlopen on the first panel it needs and keeps it for
 * the process's life. Every function runs on the helper's main thread (the
 * thread that runs the default GLib main context).
 *
 * Kinds: 0 the action marker, 1 the monitoring badge. Geometry in the
 * window-system space (origin bottom-left of the first screen, y up, points). */
#ifndef ORVELLA_PANELS_MODULE_H
#define ORVELLA_PANELS_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLA_PANELS_VERSION 1

struct orvella_panels_api {
  int version;
  /* Opens GTK on the display DISPLAY names; 1 when it is open. */
  int (*open)(void);
  /* The first screen's height (its maximum y); 0 when there is no screen. */
  int (*screen_top)(double* top);
  /* Creates the kind's window, hidden; 1 on success. */
  int (*create)(int kind);
  void (*set_frame)(int kind, double x, double y, double width, double height);
  int (*frame)(int kind, double* x, double* y, double* width, double* height);
  void (*set_tip)(double x, double y);
  void (*set_alpha)(int kind, double alpha);
  void (*order_above)(int kind, uint64_t window);
  void (*order_out)(int kind);
  int (*visible)(int kind);
};

typedef const struct orvella_panels_api* (*orvella_panels_entry_function)(void);
const struct orvella_panels_api* orvella_panels_entry(void);

/* The previews panel, a second table of the same module: a transparent
 * borderless window over the main application's window, drawn from a scene.
 * Accessibility tools find each card and control of the scene as a push
 * button of the panel with its label (and a card's help, a control's tooltip
 * as its description), and press it through the press function.
 * Its scene, input region and pointer kinds use the panel's own space (origin
 * top-left, y down, points); its frame, the pointer's position and the
 * positions handed to the input function the window-system space. */
#define ORVELLA_PREVIEWS_VERSION 2

struct orvella_previews_card {
  double x, y, width, height; /* the card frame; the image goes 12 points inside */
  int front;
  uint32_t pixels_wide, pixels_high;
  const unsigned char* png; /* PNG bytes, or null */
  uint64_t png_size;
  const unsigned char* bgra; /* a live frame (B, G, R, A, rows top down), or null */
  const char* label; /* accessible name */
  const char* help;  /* accessible description */
};

struct orvella_previews_control {
  double x, y, width, height;
  int opens_application, hovered, pressed, enabled, hidden;
  const char* label; /* accessible name and tooltip */
};

struct orvella_previews_scene {
  const struct orvella_previews_card* cards; /* in paint order, the last on top */
  int card_count;
  struct orvella_previews_control controls[2]; /* close, open original */
};

/* kind: 0 down, 1 dragged, 2 up, 3 moved, 4 entered, 5 exited. */
typedef void (*orvella_previews_pointer_function)(void* context, int kind, double x, double y);
/* 1 when the key was taken. */
typedef int (*orvella_previews_key_function)(void* context, int code, int shift);
/* An accessibility press: target the card's index in the scene, or -1 the
 * close control, -2 the open-original control. */
typedef void (*orvella_previews_press_function)(void* context, int target);

struct orvella_previews_api {
  int version;
  int (*open)(void);
  int (*screen_top)(double* top);
  /* Creates the window, hidden, 900 by 700; 1 on success. */
  int (*create)(void);
  void (*destroy)(void);
  void (*set_frame)(double x, double y, double width, double height);
  int (*frame)(double* x, double* y, double* width, double* height);
  /* Shows it transient for and directly above the owner's top-level window. */
  void (*order_above)(uint64_t owner);
  void (*order_out)(void);
  int (*visible)(void);
  /* 1 when it is stacked above the owner's top-level window. */
  int (*above)(uint64_t owner);
  /* count rectangles of four doubles (x, y, width, height). */
  void (*set_input_region)(const double* rects, int count);
  void (*draw)(const struct orvella_previews_scene* scene);
  int (*pointer)(double* x, double* y);
  void (*set_input)(orvella_previews_pointer_function pointer, orvella_previews_key_function key,
                    orvella_previews_press_function press, void* context);
  uint64_t (*window)(void);
};

typedef const struct orvella_previews_api* (*orvella_previews_entry_function)(void);
const struct orvella_previews_api* orvella_previews_entry(void);

#ifdef __cplusplus
}
#endif

#endif
