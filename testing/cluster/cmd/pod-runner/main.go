// pod-runner plays the kubelet of one Node for the test bed: it binds the Pods that no scheduler
// places to its Node, starts each Pod's container as a local process on a loopback address of its
// own, reports the Pod Running with that address as its IP and Ready as a kubelet would (by the
// containers' readiness probes where they declare them, else once they started), and ends the
// process when the Pod goes. It knows only the images of its image map; a Pod of any other image
// is reported failed, so that a test waiting on it learns why. It serves the kubelet's endpoints
// for container logs and port-forwarding.
package main

import (
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"runtime"
	"sync"
	"syscall"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/types"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/tools/clientcmd"
	"k8s.io/component-base/version"
	"k8s.io/klog/v2"
)

func main() {
	kubeconfig := flag.String("kubeconfig", "", "kubeconfig of the API server")
	nodeName := flag.String("node-name", "local", "name of the Node this runner registers")
	imagesPath := flag.String("images", "", "JSON file: image name to the local command that plays it")
	podCIDR := flag.String("pod-cidr", "127.244.0.0/16", "loopback range the Pods' addresses come from")
	stateDir := flag.String("state-dir", "", "folder of the Pods' files (volumes, logs)")
	klog.InitFlags(nil)
	flag.Parse()

	cfg, err := clientcmd.BuildConfigFromFlags("", *kubeconfig)
	if err != nil {
		klog.Fatalf("kubeconfig: %v", err)
	}
	cfg.QPS, cfg.Burst = 200, 400
	client, err := kubernetes.NewForConfig(cfg)
	if err != nil {
		klog.Fatalf("client: %v", err)
	}
	images, err := loadImages(*imagesPath)
	if err != nil {
		klog.Fatalf("image map: %v", err)
	}
	pool, err := newAddressPool(*podCIDR)
	if err != nil {
		klog.Fatalf("pod range: %v", err)
	}
	if *stateDir == "" {
		*stateDir, _ = os.MkdirTemp("", "pod-runner-")
	}

	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	defer stop()

	r := &runner{
		client:   client,
		server:   cfg.Host,
		node:     *nodeName,
		images:   images,
		pool:     pool,
		stateDir: *stateDir,
		pods:     map[types.UID]*podProcess{},
		ctx:      ctx,
	}
	kubeletPort, err := serveKubelet(ctx, *stateDir, r.servePortForward)
	if err != nil {
		klog.Fatalf("kubelet endpoint: %v", err)
	}
	if err := registerNode(ctx, client, *nodeName, *podCIDR, kubeletPort); err != nil {
		klog.Fatalf("registering the node: %v", err)
	}
	factory := informers.NewSharedInformerFactory(client, 0)
	podInformer := factory.Core().V1().Pods().Informer()
	_, _ = podInformer.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc:    func(obj any) { r.sync(obj.(*corev1.Pod)) },
		UpdateFunc: func(_, obj any) { r.sync(obj.(*corev1.Pod)) },
		DeleteFunc: func(obj any) {
			if t, ok := obj.(cache.DeletedFinalStateUnknown); ok {
				obj = t.Obj
			}
			if pod, ok := obj.(*corev1.Pod); ok {
				r.gone(pod.UID)
			}
		},
	})
	factory.Start(ctx.Done())
	factory.WaitForCacheSync(ctx.Done())
	fmt.Println("pod-runner: ready")
	<-ctx.Done()
	r.stopAll()
}

// imageSpec is how a local process plays one image.
type imageSpec struct {
	// Command and its leading arguments; the Pod's own args follow. "{ip}" is replaced by the
	// Pod's address, "{bin}" by the folder of this program, "{env:NAME}" by the variable NAME
	// of this program's environment.
	Command []string `json:"command"`
	// Environment the image sets; "{free:N}" is replaced by a free port of 127.0.0.1 to which the
	// Pod's address and port N are forwarded, for programs that listen on every address
	// ("{freeudp:N}" the same for UDP port N); "{kubeconfig}" by a kubeconfig of the API server
	// with the token of the Pod's ServiceAccount.
	Env map[string]string `json:"env"`
}

func loadImages(path string) (map[string]imageSpec, error) {
	images := map[string]imageSpec{}
	if path == "" {
		return images, nil
	}
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	if err := json.Unmarshal(data, &images); err != nil {
		return nil, err
	}
	return images, nil
}

func registerNode(ctx context.Context, client kubernetes.Interface, name, podCIDR string,
	kubeletPort int) error {
	node := &corev1.Node{
		ObjectMeta: metav1.ObjectMeta{Name: name, Labels: map[string]string{
			"kubernetes.io/hostname": name, "kubernetes.io/os": "linux",
		}},
		Spec: corev1.NodeSpec{PodCIDR: podCIDR, PodCIDRs: []string{podCIDR}},
	}
	if _, err := client.CoreV1().Nodes().Create(ctx, node, metav1.CreateOptions{}); err != nil &&
		!isAlreadyExists(err) {
		return err
	}
	current, err := client.CoreV1().Nodes().Get(ctx, name, metav1.GetOptions{})
	if err != nil {
		return err
	}
	now := metav1.Now()
	current.Status.Conditions = []corev1.NodeCondition{{
		Type: corev1.NodeReady, Status: corev1.ConditionTrue, Reason: "KubeletReady",
		Message: "pod-runner is ready", LastHeartbeatTime: now, LastTransitionTime: now,
	}}
	current.Status.Addresses = []corev1.NodeAddress{
		{Type: corev1.NodeInternalIP, Address: "127.0.0.1"},
		{Type: corev1.NodeHostName, Address: name},
	}
	current.Status.Capacity = corev1.ResourceList{
		corev1.ResourceCPU:    resource.MustParse("64"),
		corev1.ResourceMemory: resource.MustParse("256Gi"),
		corev1.ResourcePods:   resource.MustParse("1000"),
	}
	current.Status.Allocatable = current.Status.Capacity
	// The release this runner was built from, as a kubelet reports its own (`kubectl get nodes`).
	current.Status.NodeInfo = corev1.NodeSystemInfo{
		KubeletVersion: version.Get().GitVersion, OperatingSystem: "linux",
		Architecture: runtime.GOARCH, ContainerRuntimeVersion: "pod-runner://" + version.Get().GitVersion,
	}
	// Where the API server asks for the Pods' logs and port-forwards.
	current.Status.DaemonEndpoints.KubeletEndpoint.Port = int32(kubeletPort)
	_, err = client.CoreV1().Nodes().UpdateStatus(ctx, current, metav1.UpdateOptions{})
	return err
}

// addressPool hands out the loopback addresses of the Pods.
type addressPool struct {
	mu   sync.Mutex
	next net.IP
	last net.IP
	free []string
}

func newAddressPool(cidr string) (*addressPool, error) {
	ip, network, err := net.ParseCIDR(cidr)
	if err != nil {
		return nil, err
	}
	first := ip.Mask(network.Mask).To4()
	if first == nil || first[0] != 127 {
		return nil, fmt.Errorf("%s is not an IPv4 loopback range", cidr)
	}
	last := make(net.IP, 4)
	for i := range 4 {
		last[i] = first[i] | ^network.Mask[i]
	}
	next := make(net.IP, 4)
	copy(next, first)
	next[3]++
	return &addressPool{next: next, last: last}, nil
}

func (p *addressPool) take() (string, error) {
	p.mu.Lock()
	defer p.mu.Unlock()
	if n := len(p.free); n > 0 {
		ip := p.free[n-1]
		p.free = p.free[:n-1]
		return ip, nil
	}
	if bytesCompare(p.next, p.last) >= 0 {
		return "", fmt.Errorf("no address left in the pod range")
	}
	ip := p.next.String()
	for i := 3; i >= 0; i-- {
		p.next[i]++
		if p.next[i] != 0 {
			break
		}
	}
	return ip, nil
}

func (p *addressPool) give(ip string) {
	p.mu.Lock()
	defer p.mu.Unlock()
	p.free = append(p.free, ip)
}

func bytesCompare(a, b net.IP) int {
	for i := range a {
		if a[i] != b[i] {
			if a[i] < b[i] {
				return -1
			}
			return 1
		}
	}
	return 0
}

func podDir(stateDir string, pod *corev1.Pod) string {
	return filepath.Join(stateDir, pod.Namespace+"_"+pod.Name+"_"+string(pod.UID))
}
