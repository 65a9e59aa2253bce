#pragma once
// The backends' side of failThreadCreationsForTesting (platform/Threads.h).
namespace platform {
namespace common {

// True when this creation is one that a test asked to fail (and counts it off).
bool takeThreadCreationFailure();

}  // namespace common
}  // namespace platform
