# Password of the value encryption container that opens "Enc " configuration values; shared with
# whatever enciphers the values the configuration service hands out. 38 characters.
vlk_secret_setting(VLK_CONFIG_VALUE_KEY config_value_key "Vk7#qT2m!Lx9Rb4%Zp6Wn3^Hc8Jd5&Fs1Gy0Ea"
  "Password of the container behind \"Enc \" configuration values")
# HTTPS service that answers a GET with the caller's public address as plain text.
vlk_setting(VLK_PUBLIC_IP_URL public_ip_url "https://ipecho.velkarin.net/"
  "Address-echo service asked for the client's public address")
