// The Wave Driver page (dialog 165).
#pragma once

#include "page_base.h"

class CPpWaveDriver : public CAppletPage {
public:
    CPpWaveDriver();
};
