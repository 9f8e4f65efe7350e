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

#ifdef __cplusplus
}
#endif

#endif
