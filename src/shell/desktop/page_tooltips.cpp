// The pages' tooltips (see page_tooltips.hpp): the page script, the tooltip window and its place.
#include "shell/desktop/detail/page_tooltips.hpp"

#include <string>

#include "shell/desktop/detail/tooltip_place.hpp"

namespace orvi::shell::desktop {

namespace {

// After the pointer rests on an element with a `title` for a moment: "<boxes>\n<text>" with the
// page's own box (its size in CSS pixels), the element's box and then the boxes of the page's other controls (an ancestor that fills
// most of the page is left out, a shaped window's shape never); "" hides. A press, a key, a
// wheel or leaving the page hides it until the pointer rests on another element.
constexpr const char* kTipScript = R"JS((function () {
  var handler = window.webkit.messageHandlers.orviTip;
  var CONTROLS = 'button,a[href],input,select,textarea,summary,[role="button"],[role="switch"],[role="tab"],' +
    '[role="menuitem"],[role="option"],[role="checkbox"],[role="radio"],[role="link"],[role="slider"],' +
    '[tabindex]:not([tabindex="-1"]),[data-window-shape]';
  var target = null, timer = 0, watch = 0, shown = '', quiet = null, hiddenAt = 0;
  function box(r) {
    return [r.left, r.top, r.width, r.height].map(function (v) { return Math.round(v * 10) / 10; }).join(',');
  }
  function onPage(r) {
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  }
  function message() {
    if (!target || !target.isConnected) return '';
    var text = (target.getAttribute('title') || '').trim();
    var own = target.getBoundingClientRect();
    if (!text || !onPage(own)) return '';
    var half = innerWidth * innerHeight / 2;
    var cx = own.left + own.width / 2, cy = own.top + own.height / 2;
    var near = [];
    document.querySelectorAll(CONTROLS).forEach(function (el) {
      if (el === target || target.contains(el)) return;
      var r = el.getBoundingClientRect();
      if (!onPage(r)) return;
      if (el.contains(target) && !el.hasAttribute('data-window-shape') && r.width * r.height > half) return;
      var dx = Math.max(r.left - cx, 0, cx - r.right), dy = Math.max(r.top - cy, 0, cy - r.bottom);
      near.push({ r: r, d: dx * dx + dy * dy });
    });
    near.sort(function (a, b) { return a.d - b.d; });
    var boxes = [box({ left: 0, top: 0, width: innerWidth, height: innerHeight }), box(own)];
    for (var i = 0; i < near.length && i < 64; i++) boxes.push(box(near[i].r));
    return boxes.join(';') + '\n' + text;
  }
  function post(next) {
    if (next === shown) return;
    if (next === '') hiddenAt = Date.now();
    shown = next;
    handler.postMessage(next);
  }
  function hide() {
    clearTimeout(timer);
    timer = 0;
    clearInterval(watch);
    watch = 0;
    post('');
  }
  function show() {
    timer = 0;
    post(message());
    if (shown && !watch) watch = setInterval(function () { post(message()); if (!shown) hide(); }, 250);
  }
  function over(e) {
    var el = e.target && e.target.closest ? e.target.closest('[title]') : null;
    if (el === target) return;
    var browsing = shown !== '' || Date.now() - hiddenAt < 300;
    hide();
    target = el;
    if (el && el !== quiet) timer = setTimeout(show, browsing ? 60 : 500);
    if (el !== quiet) quiet = null;
  }
  function stop() {
    quiet = target;
    hide();
  }
  document.addEventListener('mouseover', over, true);
  document.addEventListener('mouseout', function (e) { if (!e.relatedTarget) { target = null; quiet = null; hide(); } }, true);
  ['mousedown', 'keydown', 'wheel'].forEach(function (name) { document.addEventListener(name, stop, true); });
  window.addEventListener('scroll', stop, true);
  window.addEventListener('blur', function () { target = null; hide(); });
  window.addEventListener('pagehide', hide);
})();)JS";

// The selector must match the widget name that make_tip sets, or the tooltip falls back to the
// theme's colours.
constexpr const char* kTipStyle = "#orvi-tip { background-color: #1e1e22; color: #f4f4f6; border: 1px solid #3a3a40; }";

// A box of the page in screen pixels.
TipRect on_screen(const TipRect& r, double zoom, int ox, int oy) {
    // The offset is already in screen pixels, so only the box is scaled: with ox 100 and zoom 1.5,
    // a box at x 20 and 40 wide lands at 130 and is 60 wide.
    return {ox + r.x * zoom, oy + r.y * zoom, r.width * zoom, r.height * zoom};
}

// Called by show_tip for the first tooltip only. The same window is then reused with new text
// until destroy_page_tooltip takes it down.
void make_tip(DesktopWindow& w) {
    // A popup is not placed by the window manager on X11, so the spot worked out by show_tip is
    // kept.
    GtkWidget* tip = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_type_hint(GTK_WINDOW(tip), GDK_WINDOW_TYPE_HINT_TOOLTIP);
    gtk_window_set_transient_for(GTK_WINDOW(tip), GTK_WINDOW(w.window));
    // A window that cannot be resized follows its content's size, so it shrinks again when a short
    // text follows a long one.
    gtk_window_set_resizable(GTK_WINDOW(tip), FALSE);
    gtk_widget_set_name(tip, "orvi-tip");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kTipStyle, -1, nullptr);
    // The provider is added to this widget's context alone, so no other widget is restyled; the
    // label takes its text colour by inheritance.
    gtk_style_context_add_provider(gtk_widget_get_style_context(tip), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Longer texts wrap at about 44 characters instead of making one very wide line.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 44);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_margin_start(label, 8);
    gtk_widget_set_margin_end(label, 8);
    gtk_widget_set_margin_top(label, 4);
    gtk_widget_set_margin_bottom(label, 4);
    gtk_container_add(GTK_CONTAINER(tip), label);
    // Only the label is shown here; the window waits until show_tip has moved it.
    gtk_widget_show(label);
    atk_object_set_role(gtk_widget_get_accessible(tip), ATK_ROLE_TOOL_TIP);
    w.tip = tip;
    w.tip_label = label;
}

// The order matters: text first, then the size that follows from it, then the place that follows
// from the size, and showing last.
void show_tip(DesktopWindow& w, const TipRequest& request) {
    GtkWidget* view = GTK_WIDGET(w.view);
    GdkWindow* toplevel = gtk_widget_get_window(w.window);
    // Without a mapped window there is no place on the screen to measure from, and a late message
    // must not raise a tooltip for a hidden window.
    if (!toplevel || !gtk_widget_get_mapped(w.window)) return;
    if (!w.tip) make_tip(w);
    gtk_label_set_text(GTK_LABEL(w.tip_label), request.text.c_str());
    atk_object_set_name(gtk_widget_get_accessible(w.tip), request.text.c_str());
    // The tooltip's window is named after its text, as tools that list windows show it.
    gtk_window_set_title(GTK_WINDOW(w.tip), request.text.c_str());
    GtkRequisition size{};
    // The natural size is asked for, label margins included. place_tooltip needs it before the
    // window is on the screen.
    gtk_widget_get_preferred_size(w.tip, nullptr, &size);

    int ox = 0, oy = 0, vx = 0, vy = 0;
    // Screen position of the page's top left corner: the window's origin plus the view's offset
    // inside it, which is not zero when other widgets or decorations lie before the view.
    gdk_window_get_origin(toplevel, &ox, &oy);
    if (gtk_widget_translate_coordinates(view, w.window, 0, 0, &vx, &vy)) {
        ox += vx;
        oy += vy;
    }
    // CSS pixels to the view's: WebKit zooms pages by the text scale (GDK_DPI_SCALE) as well.
    const int view_width = gtk_widget_get_allocated_width(view);
    // The ratio holds every zoom at once: a view 1200 wide showing a page of 800 CSS pixels gives
    // 1.5. parse_tip_request accepts only a page width above zero, so the division is sound. A
    // view without a width yet falls back to WebKit's own zoom level.
    const double zoom = view_width > 0 ? view_width / request.page.width : webkit_web_view_get_zoom_level(w.view);
    std::vector<TipRect> avoid;
    avoid.reserve(request.avoid.size());
    for (const TipRect& r : request.avoid) avoid.push_back(on_screen(r, zoom, ox, oy));
    GdkRectangle work{};
    // The work area leaves out panels and docks, and it is that of the monitor holding the window,
    // so the tooltip stays on the same monitor.
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(toplevel), toplevel), &work);
    const TipPoint at =
        place_tooltip(on_screen(request.target, zoom, ox, oy), size.width, size.height,
                      TipRect{double(work.x), double(work.y), double(work.width), double(work.height)}, avoid);
    // Moved before it is shown, so it does not flash at the previous element's place.
    gtk_window_move(GTK_WINDOW(w.tip), static_cast<int>(at.x), static_cast<int>(at.y));
    gtk_widget_show(w.tip);
}

// Each message replaces the state: a readable request shows or moves the tooltip, and anything
// else hides it.
void on_tip_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<DesktopWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // show_tip works from the window, so a message that arrives without one is dropped.
    if (!value || !jsc_value_is_string(value) || !w->window) return;
    char* text = jsc_value_to_string(value);
    TipRequest request;
    // The script's "" has no newline, so parsing fails and the tooltip is hidden; a malformed
    // message ends the same way.
    const bool wanted = parse_tip_request(text ? text : "", request);
    // The string is ours to free, and the request already holds its own copy of the text.
    g_free(text);
    if (wanted) {
        show_tip(*w, request);
    } else {
        hide_page_tooltip(*w);
    }
}

// WebKit's tooltips are the page script's now: the query stops before WebKit answers it.
gboolean no_webkit_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
    // This handler runs ahead of the widget class's own one, so stopping the emission here keeps
    // that one from being asked.
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
}

// The popup is a window of its own and would otherwise stay on the screen when the page's window
// is hidden or minimised.
void on_window_unmap(GtkWidget*, gpointer data) { hide_page_tooltip(*static_cast<DesktopWindow*>(data)); }

}  // namespace

// The view and window must exist by now. The handlers keep the address of `w`, so it must not move
// or go away while they are connected.
void follow_page_tooltips(DesktopWindow& w) {
    // The name has to equal the one the script looks up in messageHandlers.
    add_page_script(w, kTipScript, "orviTip", G_CALLBACK(on_tip_message));
    g_signal_connect(w.view, "query-tooltip", G_CALLBACK(no_webkit_tooltip), &w);
    g_signal_connect(w.window, "unmap", G_CALLBACK(on_window_unmap), &w);
}

// Does nothing before the first tooltip. The widget is kept for the next one.
void hide_page_tooltip(DesktopWindow& w) {
    if (w.tip) gtk_widget_hide(w.tip);
}

// Clearing both pointers makes a second call or a later hide harmless, and lets show_tip build a
// new window if it is asked again.
void destroy_page_tooltip(DesktopWindow& w) {
    if (w.tip) gtk_widget_destroy(w.tip);
    w.tip = nullptr;
    w.tip_label = nullptr;
}

}  // namespace orvi::shell::desktop
