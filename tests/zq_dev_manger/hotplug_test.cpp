#include "tests/zq_dev_manger/fixture.hpp"
