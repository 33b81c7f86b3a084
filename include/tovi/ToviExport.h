#pragma once

// Symbols of the shared library are hidden unless marked with TOVI_EXPORT.
#if defined(_WIN32)
#  if defined(TOVI_BUILDING_LIBRARY)
#    define TOVI_EXPORT __declspec(dllexport)
#  else
#    define TOVI_EXPORT __declspec(dllimport)
#  endif
#else
#  define TOVI_EXPORT __attribute__((visibility("default")))
#endif
