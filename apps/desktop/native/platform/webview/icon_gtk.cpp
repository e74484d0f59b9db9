#include "platform/webview/icon_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace pellix::webview::gtk {

DefaultIcon load_default_icon(IconGroup group) {
  if (group.empty()) return {};
  int width = 0, height = 0;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DND, &width, &height) || width <= 0) width = 32;
  if (height <= 0) height = 32;
  const IconImage* best = nullptr;
  for (const IconImage& image : group) {
    if (!best) best = &image;
    bool fits = image.size >= width;
    bool best_fits = best->size >= width;
    if ((fits && (!best_fits || image.size < best->size)) || (!fits && !best_fits && image.size > best->size))
      best = &image;
  }
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  bool ok = gdk_pixbuf_loader_write(loader.get(), best->png.data(), best->png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;  // owned by the loader
  if (!loaded) return {};
  GPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(loaded, width, height, GDK_INTERP_HYPER));
  if (!scaled) return {};
  if (!gdk_pixbuf_get_has_alpha(scaled.get())) scaled.reset(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
  if (!scaled) return {};

  Icon icon;
  icon.width = gdk_pixbuf_get_width(scaled.get());
  icon.height = gdk_pixbuf_get_height(scaled.get());
  int stride = gdk_pixbuf_get_rowstride(scaled.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
  icon.rgba.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y)
    std::copy_n(pixels + static_cast<std::ptrdiff_t>(y) * stride, icon.width * 4,
                icon.rgba.begin() + static_cast<std::ptrdiff_t>(y) * icon.width * 4);
  return {std::move(icon), std::move(scaled)};
}

GPtr<GdkPixbuf> pixbuf_from(const Icon& icon) {
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  return GPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy));
}

}  // namespace pellix::webview::gtk
