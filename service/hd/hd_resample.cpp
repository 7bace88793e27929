// Contributor tables are built once per resize (one work item per
// destination column, then per row) and applied per destination row; each
// destination pixel sums source pixel x horizontal weight x vertical weight
// in double accumulators that start at 0.5, clamped to 0 ... 65535.
#include "service/hd/hd_resample.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace hd {

namespace {

using pixosys::Image;

struct Contributor {
    int32_t index;
    double weight;
};

struct ContributorList {
    std::vector<Contributor> items;  // reserved to round(2 x filter width + 1)
};

struct Axis {
    int sourceLength = 0;
    double scale = 1, width = 1, filterScale = 1;
    std::vector<ContributorList> lists;
};

struct Pass {
    Axis horizontal, vertical;
    Axis* building = nullptr;
    int kind = 0;  // 0 = build a table, 1 = apply
    Image* destination = nullptr;
};

double Triangle(double t)
{
    t = std::fabs(t);
    return t < 1.0 ? 1.0 - t : 0.0;
}

void BuildList(Image*, void* argument, int i)
{
    Axis& axis = *static_cast<Pass*>(argument)->building;
    ContributorList& list = axis.lists[size_t(i)];
    const double center = (i + 0.5) / axis.scale - 0.5;
    const int left = int(std::ceil(center - axis.width));
    const int right = int(std::floor(center + axis.width));
    double sum = 0;
    for (int j = left; j <= right; ++j) {
        const double w = Triangle((center - j) * axis.filterScale) * axis.filterScale;
        if (w == 0) continue;
        const int clamped = j < 0 ? 0 : (j >= axis.sourceLength ? axis.sourceLength - 1 : j);
        list.items.push_back({clamped, w});
        sum += w;
    }
    if (sum > 0 && sum != 1) {
        double again = 0;
        for (Contributor& c : list.items) again += (c.weight /= sum);
        if (again != 1) {
            // What rounding left over goes to the first weight past the
            // peak, or to the last one.
            size_t k = list.items.size() - 1;
            for (size_t n = 1; n < list.items.size(); ++n)
                if (list.items[n].weight < list.items[n - 1].weight) {
                    k = n;
                    break;
                }
            list.items[k].weight += 1 - again;
        }
    }
}

void ApplyRow(Image* source, void* argument, int row)
{
    const Pass& pass = *static_cast<Pass*>(argument);
    Image& destination = *pass.destination;
    const ContributorList& vertical = pass.vertical.lists[size_t(row)];
    uint32_t value[4];
    for (int x = 0; x < destination.width; ++x) {
        double sum[4] = {0.5, 0.5, 0.5, 0.5};
        for (const Contributor& cy : vertical.items)
            for (const Contributor& cx : pass.horizontal.lists[size_t(x)].items) {
                source->ReadPixel(cx.index, cy.index, value);
                const double w = cx.weight * cy.weight;
                for (int c = 0; c < 4; ++c) sum[c] += value[c] * w;
            }
        uint32_t out[4];
        for (int c = 0; c < 4; ++c) out[c] = uint32_t(sum[c] < 0 ? 0 : (sum[c] > 65535 ? 65535 : sum[c]));
        destination.WritePixel(x, row, out);
    }
}

bool Prepare(Axis& axis, int sourceLength, int destinationLength)
{
    axis.sourceLength = sourceLength;
    axis.scale = double(destinationLength) / double(sourceLength);
    if (axis.scale < 1) {
        axis.width = 1 / axis.scale;
        axis.filterScale = axis.scale;
    }
    try {
        axis.lists.resize(size_t(destinationLength));
        const size_t room = size_t(std::lround(2 * axis.width + 1));
        for (ContributorList& list : axis.lists) list.items.reserve(room);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

void ResampleImage(Image* source, Image* destination)
{
    if (!source || !destination) return;
    Pass pass;
    pass.destination = destination;
    if (!Prepare(pass.horizontal, source->width, destination->width) ||
        !Prepare(pass.vertical, source->height, destination->height))
        return;  // the destination stays as it was made
    pass.kind = 0;
    pass.building = &pass.horizontal;
    source->DoMultiProcess(BuildList, &pass, destination->width);
    pass.building = &pass.vertical;
    source->DoMultiProcess(BuildList, &pass, destination->height);
    pass.kind = 1;
    source->DoMultiProcess(ApplyRow, &pass, destination->height);
}

Image* ResizeHdImage(Image* source, int width, int height)
{
    if (!source) return nullptr;
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    const uintptr_t tags[] = {pixosys::TAG_TEMPLATE, reinterpret_cast<uintptr_t>(source),
                              pixosys::TAG_WIDTH,    uintptr_t(width),
                              pixosys::TAG_HEIGHT,   uintptr_t(height),
                              pixosys::TAG_END};
    Image* image = pixosys::NewImage(tags);
    if (!image) return nullptr;
    ResampleImage(source, image);
    return image;
}

}  // namespace hd
