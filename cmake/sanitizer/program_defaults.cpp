// Built into the program and the desktop shell's tests, under the sanitizers only. The desktop
// libraries keep caches for the process's life that the leak checker would report at exit (GTK's
// accessibility bridge keeps its libdbus connection to the end; the program's own D-Bus calls go
// through GDBus, so libdbus holds nothing of ours); and
// JavaScriptCore, built without run-time type information, calls the program's own copy of
// std::shared_ptr's release, where the vptr check cannot read its objects (the suppression file
// says which check).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libcairo.so\n"
           "leak:libX11.so\n"
           "leak:libnotify.so\n"
           "leak:libayatana-appindicator3.so\n"
           "leak:libayatana-indicator3.so\n"
           "leak:libdbusmenu-glib.so\n"
           "leak:libdbus-1.so\n"
           "leak:libatk-bridge-2.0.so\n";
}

extern "C" const char* __ubsan_default_options() { return "suppressions=" ORVI_UBSAN_SUPPRESSIONS; }
