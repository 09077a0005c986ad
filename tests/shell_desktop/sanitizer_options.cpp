// The desktop libraries keep caches for the process's life that the leak checker reports at
// exit (fontconfig's pattern cache, JavaScriptCore's and GTK's singletons); the shell's own
// allocations stay checked. JavaScriptCore's calls into the program's copy of std::shared_ptr
// are kept from the vptr check (see the suppression file).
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
           "leak:libdbusmenu-glib.so\n";
}


#ifdef ORVI_UBSAN_SUPPRESSIONS
extern "C" const char* __ubsan_default_options() { return "suppressions=" ORVI_UBSAN_SUPPRESSIONS; }
#endif
