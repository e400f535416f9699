// test_rsa_key.cpp - one fixed RSA key for the tests' peers and stores.
// Making a 2048-bit key costs a fraction of a second natively and several
// seconds under user-mode emulation, once per test process; no test is about
// the key's making, so they all share this one. It guards nothing.
#include "support/test_rsa_key.h"

const char test_rsa_key_pem[] = "-----BEGIN PRIVATE KEY-----\n"
                                "MIIEugIBADANBgkqhkiG9w0BAQEFAASCBKQwggSgAgEAAoIBAQDjk4WWaCt1lo52\n"
                                "OBAoBZA/+b3YCVBqabHvAM20Pzn05r80QM5XR3rHZGfIyUvP0hSTzpK1ig+DxzIp\n"
                                "9ykNWeuEp/ErExIcnK5E7XIzrlycqtYxDYf8w+iieAzjByUMsERHfXSKK8rFRbih\n"
                                "ytNNKlKOd4TvviaufKJiJu9LGmp16dLtOmIxbjh1KlGuvtCmbZ6ur5YqMLGSez29\n"
                                "hzqvuag41l2bjwoO0pushlGJAWOZNoxkh/3sqh2jqKFz3NbTVwGJmIPm8JzkxnNS\n"
                                "OjNeEZ+G1+p758LdnCmjhVJ3vxVXz7/nNPnvyH9BPqvQFv2oUPPgS1OjvCCLyzf/\n"
                                "M88jkB7XAgMBAAECggEADT3i4q2NBHqOL4gePeCU/s6j9+i9f8jxTDGFG/J8h34l\n"
                                "rKoDV5trzs5OJlC60zeAxa5EuxYdcP2A3brpQ0Ly1p/ZreKeMIFYDTVZFR4Vesg1\n"
                                "+QS135nxSgLSPSOH9FpinrDzZwFv+v/jjlvO5Qk2ud4aeMNdB39uXhJbOh4qCPzw\n"
                                "kVzOyXUJkj6PtWp045Oe0oTstms6qfyUz00GbntT73wJJlnRRvtu2Jvwvtw0wYw2\n"
                                "ryFSt3MUuG7FgKlsuFyreWkrFe9yfLakTzndHdaIJK11Y9vLXW7B7vvXvxWjei9B\n"
                                "MIXte9pMZ0wtCMue3AUOF9rtMwob020RySrB1DNvAQKBgQD7jgfGBSjMgaVk/aWU\n"
                                "zUuBKIFOUE74DdDIXP1+RNFm87apeUhPVrINMP6IxfESrqckO4YlJcZYLz3EDkPI\n"
                                "xCholaj1K56/7BlLUtxUQKxOJs5RfzT7gUsLuOrRSTJ7dReE/pwZbu9eb6hTdZ+Q\n"
                                "R8+sYJyxzysOZA7rGZ6pfDy6SQKBgQDnmQTFSQQOA3F1jgtLYEKJPZrRpt1bAMcu\n"
                                "wuBa+UoyOPPNCV9Hu+2ub1lTrFqLyTJ6u5/6M7QNAZwOIO0DMrbBAN8kz7y12DKj\n"
                                "IMmHl/WQtk69a0D5OZ+SEtqAFxgQxHXx4ghcn9VZ/46JEkbvjKOwQSKoDbiIHdRM\n"
                                "Hr5MwAkQHwKBgEJTsLkFozxI8tMuDfquJrpnc7CyfB/rhKFP44bnnk8G86K719UT\n"
                                "ht7zjCmEB4xlgKyNBVHGJAYcbqzDFhxZnE33KBV86t6v4ft6XZ3Zb5UrpjrWz6GA\n"
                                "9ciheUi1hBoJRapLd9084uCDkF5xJSFlzdwlnStE9JVWzJgwqSUHHPwBAoGAYNsN\n"
                                "s7QljfbCrHcLIirPqLWq2aL/T9+zbUryqRk4fmhzDXyt7EIb1Keco/GgrHUoN0vg\n"
                                "S7LzybyylvYOKRg8ddr3d12pfiM8ihxcK+jROgQEShNgyNngciaQWqFN3zVKXi45\n"
                                "cQMnJsxJv+l04RngGwYiiEW0trhC4NK6oz5si+ECfz5rGN+OIeB0OVHHWgp2MmhV\n"
                                "WAgpsGGyasdyzZpy2vrhZ54UwjANkH/LY3SVKI76sLgiJApZ7JS481i+l0LDEUaU\n"
                                "K7u2AohYrpDFBLnXqKmuXX/HIV+/izm/AuXDcznVXhPG4m1sS/YcD0yB7LwFD/5K\n"
                                "FyP+wGFLtGMVo7caiUY=\n"
                                "-----END PRIVATE KEY-----\n";
