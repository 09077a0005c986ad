// The web views' right-click menu under WebKit: WebKit's built-in items under the names the
// menu filter keeps or drops (platform/context_menu.hpp), and that filter run on the menu WebKit
// is about to show. Main thread only, inside WebKit's "context-menu" signal.
#pragma once

#include <string_view>

typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _WebKitHitTestResult WebKitHitTestResult;

namespace orvi::shell {

// The filter's name of a WebKit stock action (a WebKitContextMenuAction); empty for actions
// the filter has no name for, which never stay.
std::string_view webkit_context_menu_item_name(int stock_action);

// Removes what does not stay from `menu`; true when no menu is to be shown (the signal's
// answer): nothing stays, or the menu or the click target could not be read.
bool filter_webkit_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit);

}  // namespace orvi::shell
