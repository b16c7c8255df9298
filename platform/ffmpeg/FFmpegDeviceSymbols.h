// The functions of FFmpeg's device library (libavdevice) the project calls, one
// LK_LAZY_FUNCTION(name) each. They are a set of their own (FFmpegLibraries.h): only the
// camera needs them, and the library brings in some fifty more (X11, SDL, sound servers,
// OpenGL) that reading and writing files never use. A call to a function missing here fails
// to link; add it here.
// (No include guard: FFmpegLibraries.cpp expands the list more than once.)
LK_LAZY_FUNCTION(avdevice_free_list_devices)
LK_LAZY_FUNCTION(avdevice_list_input_sources)
LK_LAZY_FUNCTION(avdevice_register_all)
