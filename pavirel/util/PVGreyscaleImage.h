#pragma once
// PVGreyscaleImage — the grey copy the connection panel shows for an app that is not
// present: the image's luminance (drawn at `opacity` over black), shown through a mask of
// the source's own shape at half its alpha. So an opaque icon comes out as a grey icon of
// the same outline at alpha 0.5, and transparent parts stay transparent.
//
// The copy has the source's pixel size and scale (so the same size in points). Main thread
// (it draws through the platform's bitmap contexts). A null image gives nullptr.

#include "platform/ui/Image.h"

ui::ImagePtr PVGreyscaleImage(const ui::ImagePtr& image, double opacity);
