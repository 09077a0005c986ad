// A window shaped after its page's shape elements (see window_shape.hpp): the page script that
// measures them, and the window's input and drawing shape made from what it sends.
#include "shell/desktop/detail/window_shape.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::shell::desktop {

namespace {

constexpr const char* kShapeScript = R"JS((function () {
  var handler = window.webkit.messageHandlers.orviShape;
  var last = null;
  var pending = false;
  function measure() {
    pending = false;
    var parts = [];
    document.querySelectorAll('[data-window-shape]').forEach(function (el) {
      var r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) return;
      var radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
      parts.push([r.left, r.top, r.width, r.height, Math.min(radius, r.width / 2, r.height / 2)].map(function (v) {
        return Math.round(v * 10) / 10;
      }).join(','));
    });
    var text = parts.join(';');
    if (text !== last) {
      last = text;
      handler.postMessage(text);
    }
  }
  function later() {
    if (!pending) {
      pending = true;
      requestAnimationFrame(measure);
    }
  }
  var sizes = new ResizeObserver(later);
  function watch() {
    sizes.disconnect();
    sizes.observe(document.documentElement);
    document.querySelectorAll('[data-window-shape]').forEach(function (el) { sizes.observe(el); });
    later();
  }
  function start() {
    new MutationObserver(watch).observe(document.documentElement, { childList: true, subtree: true, attributes: true });
    ['transitionend', 'animationend'].forEach(function (e) { document.addEventListener(e, later, true); });
    window.addEventListener('resize', later);
    watch();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();)JS";

// "x,y,width,height,radius;..." as rounded rectangles; at most `limit` of them.
struct ShapeRect {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
};
std::vector<ShapeRect> parse_shape(std::string_view text, std::size_t limit = 16) {
    std::vector<ShapeRect> out;
    while (!text.empty() && out.size() < limit) {
        const std::size_t end = std::min(text.find(';'), text.size());
        const std::string part(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        ShapeRect r;
        if (std::sscanf(part.c_str(), "%lf,%lf,%lf,%lf,%lf", &r.x, &r.y, &r.width, &r.height, &r.radius) != 5) continue;
        if (!(r.width > 0 && r.height > 0 && r.width < 1e5 && r.height < 1e5)) continue;
        r.radius = std::clamp(r.radius, 0.0, std::min(r.width, r.height) / 2);
        out.push_back(r);
    }
    return out;
}

// The window takes the rectangles' shape; none of them: no shape.
void shape_window(GtkWidget* window, const std::vector<ShapeRect>& rects) {
    if (rects.empty()) {
        gtk_widget_shape_combine_region(window, nullptr);
        return;
    }
    const int width = std::max(1, gtk_widget_get_allocated_width(window));
    const int height = std::max(1, gtk_widget_get_allocated_height(window));
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (const ShapeRect& r : rects) {
        const double k = r.radius;
        cairo_new_sub_path(cr);
        cairo_arc(cr, r.x + r.width - k, r.y + k, k, -G_PI / 2, 0);
        cairo_arc(cr, r.x + r.width - k, r.y + r.height - k, k, 0, G_PI / 2);
        cairo_arc(cr, r.x + k, r.y + r.height - k, k, G_PI / 2, G_PI);
        cairo_arc(cr, r.x + k, r.y + k, k, G_PI, 3 * G_PI / 2);
        cairo_close_path(cr);
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    cairo_surface_destroy(mask);
    gtk_widget_shape_combine_region(window, region);
    cairo_region_destroy(region);
}

void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value) || !w->window) return;
    char* text = jsc_value_to_string(value);
    const std::vector<ShapeRect> rects = parse_shape(text ? text : "");
    g_free(text);
    shape_window(w->window, rects);
}

}  // namespace

void follow_page_shape(DesktopWindow& w) {
    add_page_script(w, kShapeScript, "orviShape", G_CALLBACK(on_shape_message));
}

}  // namespace orvi::shell::desktop
