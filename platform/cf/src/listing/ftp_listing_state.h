// Inside the stream framework: what the FTP listing parser learns of one
// transfer's listing (its layout, the date order, the zone offsets of the
// days it has seen, the values it can hand out again) lives in a
// ListingState that belongs to that transfer and is freed with it.
//
// CFFTPCreateParsedResourceListing takes no context, but the object calls
// it from its read stream's bytes-available callback; the stream makes its
// own state current on the calling thread while its callbacks run (see
// Stream::dispatch_one). Calls outside any scope read each line on its own:
// layouts are tried afresh, nothing is learnt, nothing is kept.
#pragma once

namespace cf {

struct ListingState;

// Frees a state and every value it still holds; null is allowed.
void listing_state_free(ListingState* state);

// For its lifetime, makes *slot the state of this thread's parser calls
// (made by the first call that needs one) and restores the scope around it
// at its end. A scope made without a slot owns one and frees its state at
// its end: a listing fed by hand (tests, benchmarks) is then one transfer.
class ListingScope {
public:
    ListingScope();
    explicit ListingScope(ListingState** slot);
    ~ListingScope();
    ListingScope(const ListingScope&) = delete;
    ListingScope& operator=(const ListingScope&) = delete;

private:
    ListingState* own_ = nullptr;
    ListingState** slot_;
    ListingState** outer_;
};

// The slot of the innermost scope of this thread; null outside every scope.
ListingState** listing_state_slot();

}  // namespace cf
