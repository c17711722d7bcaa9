# Update protocol: the DES-CBC key and initialisation vector that encipher object data on the
# wire. Both are exactly 8 bytes; the distribution servers use the same values.
vlk_setting(VLK_PROTOCOL_DES_KEY protocol_des_key "Kp7wQz2B"
  "DES-CBC key of the update protocol's object data (8 bytes)")
vlk_setting(VLK_PROTOCOL_DES_IV protocol_des_iv "Kp7wQz2B"
  "DES-CBC initialisation vector of the update protocol's object data (8 bytes)")
