// The General page (dialog 127).
#pragma once

#include "page_base.h"

class CPpGeneral : public CAppletPage {
public:
    CPpGeneral();
};
