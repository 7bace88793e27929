// The demo's pictures: PNG files (which every desktop viewer opens), each
// noted among the files the demo wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/video_io.h"

// A top-down 24-bit RGB image of width x height pixels; false with the
// reason in 'why'.
bool WriteRgbPng(const std::filesystem::path& path, int width, int height, const uint8_t* rgb, std::string* why);

// A JPEG picture of one field, decoded and each line shown twice, so that
// it stands at its frame's aspect rather than squashed to half its height.
bool WriteFieldJpegAsFramePng(const std::filesystem::path& path, const uint8_t* jpeg, size_t bytes,
                              std::string* why);

// What a video output's source shows now, as a frame (its two fields woven).
bool WriteOutputPng(const std::filesystem::path& path, const sim::VideoOutput& output, int source, std::string* why);
