// A combo box and its dropped list. The list is a list box of the class
// "ComboLBox" over the combo's own items: a caller that finds it gets
// answers to the LB_ messages, its rows stand the combo's item height
// apart, and while it is dropped it holds the mouse, so a click anywhere
// else closes it. These are the calls the two make of each other.
#pragma once

#include "item_list.h"

namespace user {

// The combo's items, which its dropped list shows and answers for.
ItemList* ComboItems(HWND combo);
// A click while the list is dropped: on the item 'index', which is chosen,
// or (-1) anywhere outside the list, which closes it choosing nothing.
void ComboListClicked(HWND combo, int index);
// The combo box whose dropped list 'list' is; null for any other window.
HWND ComboOfList(HWND list);

}  // namespace user
