// The SCSI page's read-rate plot, drawn into any device context the size
// of the plot frame: the scales, the grid with its ticks and the curve of
// the measured samples (unmeasured samples are 0 and end the curve).
#pragma once

#include <string>

#include "platform/gdi/gdi.h"

// A label number in its 9-character field: four significant digits placed
// by the decimal exponent, or the exponent form beyond the usual range.
std::string PlotLabel(double value);
// The label without its leading blanks.
std::string TrimmedPlotLabel(double value);

struct PlotScales {
    double depth = 100.0;    // percent of the drive tested: the horizontal scale's end
    double maximum = 30.0;   // MB/s at the top; the bottom is 5
};

// Draws the whole plot for a frame of 'width' × 'height' client pixels.
void DrawPerformancePlot(HDC dc, int width, int height, const PlotScales& scales, const double* samples, int count,
                         HFONT font);

// Where the plot area lies in a frame of that size.
struct PlotArea {
    int left = 90, top = 14, width = 0, height = 0;
};
PlotArea PlotAreaOf(int width, int height);
