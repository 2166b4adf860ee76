# IPsec: the namespace record and its tunables, the plug-in registries
# (a missing type is asked of the loader once), the policy and SA
# databases, the configuration protocol's own steps and the algorithm
# tables.
xumel_boot_test(net_xfrm BOOTARGS "xtest=net_xfrm_netns,net_xfrm_km,net_xfrm_policy,net_xfrm_state,net_xfrm_user"
  ONCE "xtest-modprobe: -q -- xfrm-type-2-50" REJECT "Badness at")
# Bundles and the packet paths through the test image's ESP type and modes.
xumel_boot_test(net_xfrm_path BOOTARGS "xtest=net_xfrm_bundle,net_xfrm_path" REJECT "Badness at|RTNL: assertion")
