# The PHY layer and its vendor drivers over a software bus, the MII
# library, the MDIO controller over a register block in memory.
xumel_boot_test(drivers_net_phy BOOTARGS "xtest=drivers_net_phy,drivers_net_mii,drivers_net_fsl_pq_mdio")
