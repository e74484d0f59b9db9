#pragma once
// Icons as GTK pixbufs (internal to platform/webview).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <optional>

#include "platform/webview/gtk_support.h"
#include "platform/webview/types.h"

namespace pellix::webview::gtk {

struct DefaultIcon {
  std::optional<Icon> icon;  // what the program sees
  GPtr<GdkPixbuf> pixbuf;    // the same picture, for the windows
};

// The default window icon from the application icon: the image of the system's standard icon
// size (32 where the system gives none), else the smallest larger one, else the largest, scaled
// to that size, as RGBA pixels. None when the group is empty or its image cannot be read.
DefaultIcon load_default_icon(IconGroup group);

// A pixbuf over a copy of the icon's pixels.
GPtr<GdkPixbuf> pixbuf_from(const Icon& icon);

}  // namespace pellix::webview::gtk
