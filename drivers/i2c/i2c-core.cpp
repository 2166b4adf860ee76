// The I2C core: adapters and their bus numbers, clients and chip drivers
// on the bus "i2c".
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/i2c.h>
#include <xumel/mutex.h>

#include "i2c-core.h"

// Device messages name the bus and the adapter's device.
const char *i2c_adap_driver_name(const i2c_bus_adapter *adap) { return "i2c"; }
const char *i2c_adap_dev_name(const i2c_bus_adapter *adap) {
    return adap->dev.init_name ? adap->dev.init_name : "";
}

// Registration's first steps: the bus mutex, the queue with its lock and
// timer, and the default time budget.
extern "C" int i2c_adapter_setup(i2c_bus_adapter *adap) {
    __mutex_init(&adap->bus_lock, "&adap->bus_lock", nullptr);
    int ret = i2c_adapter_queue_init(adap);
    if (ret)
        return ret;
    if (adap->timeout == 0)
        adap->timeout = 1000;
    return 0;
}
