// Compiled only by the layering check, against one library's include paths:
// the header it names lies in a folder above that library, so it must not build.
#include VELMORA_LAYER_PROBE_HEADER
