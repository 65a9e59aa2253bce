#pragma once
// Counts of this process's threads and open descriptors, for tests that check that
// nothing is left behind. -1 where the platform does not show them.
namespace testsupport {

int countThreads();
int countOpenDescriptors();

}  // namespace testsupport
