// I2C clients from the device tree: each child of an adapter's node
// becomes a client at the address of its "reg", typed by its compatible
// string.
#include <asm/irq.h>
#include <xumel/export.h>
#include <xumel/i2c.h>
#include <xumel/kmod.h>
#include <xumel/of.h>
#include <xumel/of_i2c.h>
#include <xumel/string.h>

extern "C" void of_i2c_register_devices(i2c_bus_adapter *adap) {
    of_node *adap_node = adap->dev.of_node;
    if (!adap_node)
        return;
    for (of_node *node = nullptr; (node = of_get_next_child(adap_node, node));) {
        i2c_client_info info = {};
        if (of_modalias_node(node, nullptr, info.type, sizeof(info.type)) < 0) {
            dev_err(&adap->dev, "of_i2c: modalias failure on %s\n", node->full_name);
            continue;
        }
        int len;
        const u32 *addr = (const u32 *)of_get_property(node, "reg", &len);
        if (!addr || len < 4) {
            dev_err(&adap->dev, "of_i2c: invalid reg on %s\n", node->full_name);
            continue;
        }
        info.addr = (u16)of_read_cell(addr);
        if (info.addr > (1 << 10) - 1) {
            dev_err(&adap->dev, "of_i2c: invalid addr=%x on %s\n", info.addr, node->full_name);
            continue;
        }
        info.irq = (int)irq_of_parse_and_map(node, 0);
        info.of_node = of_node_get(node);
        device_arch_data arch = {};
        info.archdata = &arch;
        __request_module(true, "i2c:%s", info.type);
        if (!i2c_new_device(adap, &info)) {
            dev_err(&adap->dev, "of_i2c: Failure registering %s\n", node->full_name);
            of_node_put(node);
            irq_dispose_mapping((unsigned)info.irq);
        }
    }
}
EXPORT_KSYM(of_i2c_register_devices);

static int of_dev_node_match(device *dev, void *data) { return dev->of_node == data; }

extern "C" i2c_bus_client *of_find_i2c_device_by_node(of_node *node) {
    device *dev = bus_find_device(&i2c_bus_type, nullptr, node, of_dev_node_match);
    return dev ? to_i2c_client(dev) : nullptr;
}
EXPORT_KSYM(of_find_i2c_device_by_node);
