// The demo's pictures: PNG files (which every desktop viewer opens), each
// noted among the files the demo wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/video_io.h"

struct HWND__;

// Every picture written here is noted among the files written; one that
// cannot be written (a full disk, its name taken by a folder) fails a check
// of the current section, with the reason, and the section goes on.

// A top-down 24-bit RGB image of width x height pixels; false with the
// reason in 'why'.
bool WriteRgbPng(const std::filesystem::path& path, int width, int height, const uint8_t* rgb, std::string* why);

// What a video output's source shows now, as a frame (its two fields woven).
bool WriteOutputPng(const std::filesystem::path& path, const sim::VideoOutput& output, int source, std::string* why);

// A window's picture (its top-level window's image, painted first).
bool WriteWindowPicture(HWND__* window, const std::filesystem::path& path, std::string* why = nullptr);
// The same as <name>.png in the window layer's picture folder: the path
// written, or empty.
std::string SnapshotPicture(HWND__* window, const std::string& name);

// Pixels in which two picture files differ, as ImageMagick's compare reads
// them (a reading independent of the code that wrote them); -1 when it
// cannot compare them ('why' says why).
long DifferingPixels(const std::filesystem::path& a, const std::filesystem::path& b, std::string* why);

// How combed a frame looks (ImageMagick's reading of its luminance): the
// mean difference of neighbouring lines (one from each field) over that of
// lines two apart (one field). About 1 or below when both fields show one
// moment of a moving picture, several times that when they are a frame
// apart. -1 when it cannot be read ('why' says why).
double CombingRatio(const std::filesystem::path& picture, std::string* why);
